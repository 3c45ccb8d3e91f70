#include "mesh/large_vector.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"

namespace orvex {
namespace {

// Whole huge pages, as Map_Large hands out.
std::size_t Rounded(std::size_t bytes) {
  constexpr std::size_t kPage = std::size_t{2} << 20;
  return (bytes + kPage - 1) / kPage * kPage;
}

// At most this much is kept unused: enough for the largest arrays of a
// surface of millions of triangles, and a bound on what keeping adds to the
// peak, whatever the sizes asked for.
constexpr std::size_t kMostKept = std::size_t{256} << 20;

struct Kept {
  std::mutex mutex;
  int scopes = 0;
  std::size_t bytes = 0;
  std::vector<std::pair<std::size_t, void*>> blocks;  // size, memory
  // The mapped size of each block in use, which may be more than its
  // array asks for.
  std::unordered_map<void*, std::size_t> in_use;
};

Kept& The_Kept() {
  static Kept kept;
  return kept;
}

}  // namespace

Large_Memory_Scope::Large_Memory_Scope() {
  Kept& kept = The_Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  ++kept.scopes;
}

Large_Memory_Scope::~Large_Memory_Scope() {
  Kept& kept = The_Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  if (--kept.scopes > 0) return;
  for (const auto& block : kept.blocks) platform::Unmap_Large(block.second, block.first);
  kept.blocks.clear();
  kept.blocks.shrink_to_fit();
  kept.bytes = 0;
}

void* Take_Large_Memory(std::size_t bytes) {
  const std::size_t size = Rounded(bytes);
  Kept& kept = The_Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  // The smallest kept block that holds it, unless it would waste more than
  // half of itself.
  auto best = kept.blocks.end();
  for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it) {
    if (it->first >= size && it->first <= 2 * size &&
        (best == kept.blocks.end() || it->first < best->first)) {
      best = it;
    }
  }
  if (best != kept.blocks.end()) {
    void* memory = best->second;
    kept.bytes -= best->first;
    kept.in_use[memory] = best->first;
    kept.blocks.erase(best);
    return memory;
  }
  void* memory = platform::Map_Large(size);
  if (memory != nullptr) kept.in_use[memory] = size;
  return memory;
}

void Give_Large_Memory(void* memory, std::size_t bytes) {
  Kept& kept = The_Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  std::size_t size = Rounded(bytes);
  const auto it = kept.in_use.find(memory);
  if (it != kept.in_use.end()) {
    size = it->second;
    kept.in_use.erase(it);
  }
  if (kept.scopes > 0 && kept.bytes + size <= kMostKept) {
    kept.blocks.emplace_back(size, memory);
    kept.bytes += size;
    return;
  }
  platform::Unmap_Large(memory, size);
}

}  // namespace orvex
