// Vectors for the clean-up's large working arrays (millions of entries,
// filled once): their memory comes from platform::Allocate_Large, so the
// kernel backs them with huge pages where it can. Measured on a 1.6 million
// triangle surface, first touches of 4 KiB pages cost the stages as much
// time as their work.
#ifndef ORVEX_MESH_LARGE_VECTOR_H
#define ORVEX_MESH_LARGE_VECTOR_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace orvex {

template <typename T>
struct Large_Allocator {
  using value_type = T;
  // Below this, the ordinary heap: a huge page for a small array is waste.
  static constexpr std::size_t kLarge = std::size_t{1} << 20;

  Large_Allocator() = default;
  template <typename U>
  Large_Allocator(const Large_Allocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* memory = bytes >= kLarge ? platform::Allocate_Large(bytes) : std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) { std::free(memory); }

  template <typename U>
  bool operator==(const Large_Allocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const Large_Allocator<U>&) const { return false; }
};

template <typename T>
using Large_Vector = std::vector<T, Large_Allocator<T>>;

}  // namespace orvex

#endif  // ORVEX_MESH_LARGE_VECTOR_H
