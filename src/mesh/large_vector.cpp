#include "mesh/large_vector.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/platform.h"

namespace orvex {
namespace {

// Whole huge pages, as Allocate_Large hands out.
std::size_t Rounded(std::size_t bytes) {
  constexpr std::size_t kPage = std::size_t{2} << 20;
  return (bytes + kPage - 1) / kPage * kPage;
}

struct Kept {
  std::mutex mutex;
  int scopes = 0;
  std::vector<std::pair<std::size_t, void*>> blocks;  // size, memory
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
  for (const auto& block : kept.blocks) std::free(block.second);
  kept.blocks.clear();
  kept.blocks.shrink_to_fit();
}

void* Take_Large_Memory(std::size_t bytes) {
  const std::size_t size = Rounded(bytes);
  Kept& kept = The_Kept();
  {
    // The smallest kept block that holds it, unless it would waste more
    // than half of itself.
    std::lock_guard<std::mutex> lock(kept.mutex);
    auto best = kept.blocks.end();
    for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it) {
      if (it->first >= size && it->first <= 2 * size &&
          (best == kept.blocks.end() || it->first < best->first)) {
        best = it;
      }
    }
    if (best != kept.blocks.end()) {
      void* memory = best->second;
      kept.blocks.erase(best);
      return memory;
    }
  }
  return platform::Allocate_Large(size);
}

void Give_Large_Memory(void* memory, std::size_t bytes) {
  Kept& kept = The_Kept();
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.scopes > 0) {
      kept.blocks.emplace_back(Rounded(bytes), memory);
      return;
    }
  }
  std::free(memory);
}

}  // namespace orvex
