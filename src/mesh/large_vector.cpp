#include "mesh/large_vector.h"

#include "platform/platform.h"

namespace orvex {
namespace {

// Whole huge pages, as Map_Large hands out.
std::size_t Rounded(std::size_t bytes) {
  constexpr std::size_t kPage = std::size_t{2} << 20;
  return (bytes + kPage - 1) / kPage * kPage;
}

}  // namespace

void* Take_Large_Memory(std::size_t bytes) { return platform::Map_Large(Rounded(bytes)); }

void Give_Large_Memory(void* memory, std::size_t bytes) {
  platform::Unmap_Large(memory, Rounded(bytes));
}

}  // namespace orvex
