#include "mesh/large_vector.h"

#include "platform/platform.h"

namespace orvex {

// Map_Large and Unmap_Large round to whole huge pages alike, so the size
// asked for is the size to give back.
void* Take_Large_Memory(std::size_t bytes) { return platform::Map_Large(bytes); }

void Give_Large_Memory(void* memory, std::size_t bytes) {
  platform::Unmap_Large(memory, bytes);
}

}  // namespace orvex
