// Structures' voxels put into label layers: those that never overlap share
// a layer, each overlapping one goes to a layer where it overlaps nothing.
#ifndef ORVEX_LABELS_INTERNAL_LAYER_PACKING_H
#define ORVEX_LABELS_INTERNAL_LAYER_PACKING_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "labels/label_volume.h"

namespace orvex::labels {

// Each structure s of `volume->structures` (names and values set, and
// `volume->dims`) gets its voxels from `masks`: masks.size() structures, and
// masks.Visit(s, f), which calls f(flat voxel index) for each voxel of
// structure s, no voxel twice, until f returns false. In the structures'
// order, each goes into the first layer where none of its voxels is taken
// (a new layer when there is none) as the next code of that layer; its
// `layer`, `code` and `voxels` are set. A structure without voxels takes a
// code too. May throw std::bad_alloc.
template <typename Masks>
void Pack_Layers(const Masks& masks, Label_Volume* volume) {
  constexpr int kMaxCode = std::numeric_limits<uint16_t>::max();
  volume->layers.clear();
  std::vector<int> codes_used;
  for (std::size_t s = 0; s < masks.size(); ++s) {
    std::size_t layer = 0;
    for (; layer < volume->layers.size(); ++layer) {
      if (codes_used[layer] == kMaxCode) continue;
      const uint16_t* values = volume->layers[layer].data();
      bool free = true;
      masks.Visit(s, [&](int64_t v) { return free = values[v] == 0; });
      if (free) break;
    }
    if (layer == volume->layers.size()) {
      volume->layers.emplace_back(
          static_cast<std::size_t>(volume->Voxel_Count()));
      codes_used.push_back(0);
    }
    const uint16_t code = static_cast<uint16_t>(++codes_used[layer]);
    uint16_t* values = volume->layers[layer].data();
    int64_t voxels = 0;
    masks.Visit(s, [&](int64_t v) {
      values[v] = code;
      ++voxels;
      return true;
    });
    Structure& structure = volume->structures[s];
    structure.layer = static_cast<int32_t>(layer);
    structure.code = code;
    structure.voxels = voxels;
  }
}

// Voxels start, start + 1, ..., start + length - 1 of the grid.
struct Voxel_Run {
  int64_t start = 0;
  int64_t length = 0;
};
// One structure's voxels as runs that do not overlap, in any order.
using Voxel_Runs = std::vector<Voxel_Run>;

inline int64_t Run_Voxels(const Voxel_Runs& runs) {
  int64_t voxels = 0;
  for (const Voxel_Run& run : runs) voxels += run.length;
  return voxels;
}

// Structures given as runs, for Pack_Layers.
struct Run_Masks {
  const std::vector<Voxel_Runs>& runs;
  std::size_t size() const { return runs.size(); }
  template <typename F>
  void Visit(std::size_t s, F&& f) const {
    for (const Voxel_Run& run : runs[s]) {
      for (int64_t v = run.start; v < run.start + run.length; ++v) {
        if (!f(v)) return;
      }
    }
  }
};

}  // namespace orvex::labels

#endif  // ORVEX_LABELS_INTERNAL_LAYER_PACKING_H
