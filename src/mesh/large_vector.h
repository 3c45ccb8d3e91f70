// Vectors for the clean-up's large working arrays (millions of entries,
// filled once): their memory comes from platform::Map_Large, so the kernel
// backs them with huge pages where it can and takes them back whole when
// they go. Measured on a 1.6 million triangle surface, the kernel's first
// touches and clearing of fresh small pages cost the stages as much time as
// their work. Keeping freed arrays for reuse by the next was tried and
// dropped: on the large phantom (1.5 million triangles, decimation to a
// tenth) it raised the peak from 367 to 517 MiB and the time by 12%.
#ifndef ORVEX_MESH_LARGE_VECTOR_H
#define ORVEX_MESH_LARGE_VECTOR_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace orvex {

// Memory of at least `bytes` (null when none can be had), and its return.
void* Take_Large_Memory(std::size_t bytes);
void Give_Large_Memory(void* memory, std::size_t bytes);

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
    void* memory = bytes >= kLarge ? Take_Large_Memory(bytes) : std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t n) {
    if (n * sizeof(T) >= kLarge) {
      Give_Large_Memory(memory, n * sizeof(T));
    } else {
      std::free(memory);
    }
  }

  template <typename U>
  bool operator==(const Large_Allocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const Large_Allocator<U>&) const { return false; }
};

template <typename T>
using Large_Vector = std::vector<T, Large_Allocator<T>>;

}  // namespace orvex

#endif  // ORVEX_MESH_LARGE_VECTOR_H
