#include "mesh/large_vector.h"

#include <algorithm>

#include <vtkSMPTools.h>

#include "platform/platform.h"

namespace orvex {

// Map_Large and Unmap_Large round to whole huge pages alike, so the size
// asked for is the size to give back.
void* Take_Large_Memory(std::size_t bytes) { return platform::Map_Large(bytes); }

void Give_Large_Memory(void* memory, std::size_t bytes) {
  platform::Unmap_Large(memory, bytes);
}

Large_Vector<float> Copy_Of(const Large_Vector<float>& from) {
  Large_Vector<float> to(from.size());
  vtkSMPTools::For(size_t{0}, from.size(), size_t{1} << 16, [&](size_t first, size_t last) {
    std::copy(from.begin() + first, from.begin() + last, to.begin() + first);
  });
  return to;
}

}  // namespace orvex
