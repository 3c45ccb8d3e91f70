/*
 * Prepares both partitions that Region picks between: equal slices of the vertex order, and slabs
 * along x. A histogram of x gives the slab borders, and a parallel pass then stores each vertex's
 * slab.
 */
#include "mesh/internal/region_scheduler.h"

#include <vector>

namespace orvex::decimation {

void Region_Scheduler::Partition(const float* points, int32_t vertices,
                                 const std::array<float, 6>& bounds) {
  for (int r = 0; r < kRegions; ++r) {
    // Rounded up: 10 vertices start the regions at 0, 3, 5 and 8.
    region_start_[r] = static_cast<int32_t>((int64_t{r} * vertices + kRegions - 1) / kRegions);
  }
  // Slab borders along x at equal counts of vertices, from a histogram.
  const float lo = bounds[0], hi = bounds[1];
  const double scale = hi > lo ? 1023.0 / (double{hi} - lo) : 0;
  std::array<float, kRegions> slab_start{};
  constexpr int kBins = 4096;
  std::vector<int32_t> bins(kBins, 0);
  const double to_bin = scale * (kBins / 1024.0);
  for (int32_t v = 0; v < vertices; ++v) {
    ++bins[std::min(kBins - 1, static_cast<int>((points[3 * size_t(v)] - lo) * to_bin))];
  }
  int64_t seen = 0;
  int r = 1;
  for (int b = 0; b < kBins && r < kRegions; ++b) {
    seen += bins[b];
    // A crowded bin can pass several marks at once; those borders coincide and the slabs between
    // them stay empty.
    while (r < kRegions && seen * kRegions >= int64_t{r} * vertices) {
      // With no extent along x, to_bin is 0 and the border infinite, leaving every vertex in slab
      // 0.
      slab_start[r++] = lo + static_cast<float>((b + 1) / to_bin);
    }
  }
  for (; r < kRegions; ++r) slab_start[r] = std::numeric_limits<float>::infinity();
  slab_.resize(size_t(vertices));
  vtkSMPTools::For(0, vertices, 1 << 14, [&](int32_t first, int32_t last) {
    for (int32_t v = first; v < last; ++v) {
      uint8_t slab = 0;
      for (int k = 1; k < kRegions; ++k) slab += points[3 * size_t(v)] >= slab_start[k];
      slab_[v] = slab;
    }
  });
}

}  // namespace orvex::decimation
