// Vectors for the clean-up's large working arrays (millions of entries,
// filled once): their memory comes from platform::Map_Large, so the kernel
// backs them with huge pages where it can and takes them back whole when
// they go. Measured on a 1.6 million triangle surface, the kernel's first
// touches and clearing of fresh small pages cost the stages as much time as
// their work. Keeping freed arrays for reuse by the next was tried and
// dropped: on the large phantom (1.5 million triangles, decimation to a
// tenth) it raised the peak from 367 to 517 MiB and the time by 12%.
//
// Memory comes zeroed (fresh pages, or calloc below kLarge) and new
// elements are default-initialized, not written: a vector sized from empty
// holds zeros, and its pages are first touched by whoever writes them, on
// whichever thread. That matters where a fresh page costs a trip to the
// host (up to 4 ms for a huge page, measured on a virtual machine whose
// host takes freed memory back): a serial fill of zeros paid that on one
// core before the parallel loop that writes the array anyway. Growing a
// vector within its capacity after shrinking it leaves the old values
// there, so such code writes what it grows.
#ifndef ORVEX_MESH_LARGE_VECTOR_H
#define ORVEX_MESH_LARGE_VECTOR_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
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
    void* memory = bytes >= kLarge ? Take_Large_Memory(bytes) : std::calloc(bytes, 1);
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
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const Large_Allocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const Large_Allocator<U>&) const { return false; }
};

template <typename T>
using Large_Vector = std::vector<T, Large_Allocator<T>>;

// A copy made on all threads, where its pages are first touched.
Large_Vector<float> Copy_Of(const Large_Vector<float>& from);

}  // namespace orvex

#endif  // ORVEX_MESH_LARGE_VECTOR_H
