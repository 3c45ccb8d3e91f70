// Collapses run at once: a large batch of the collapse queue shared out among
// fixed regions of the mesh, each region's worker collapsing only edges
// whose two ends and their neighbours all lie in it, so that two regions'
// collapses touch disjoint triangles, points and quadrics. What the regions
// leave (edges near their borders, or entries past a share of collapses) is
// shared again among regions that lie across those borders, and what those
// leave is done after, in order; regions are fixed, so the result does not
// depend on the threads.
#ifndef ORVEX_MESH_INTERNAL_REGION_SCHEDULER_H
#define ORVEX_MESH_INTERNAL_REGION_SCHEDULER_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include <vtkSMPTools.h>

#include "mesh/internal/collapse_queue.h"
#include "mesh/large_vector.h"

namespace orvex::decimation {

// One line of collapses: the whole run's, or during a batch shared out, one
// region's.
struct Worker {
  Collapse_Queue queue;
  Large_Vector<Entry> deferred;
  int32_t region = -1;  // -1: any vertex
  uint32_t id = 0;      // distinct among the lines, below kLines
  uint32_t epochs = 0;
  int64_t collapses = 0;
  int64_t share = std::numeric_limits<int64_t>::max();
};

class Region_Scheduler {
 public:
  // Fixed, so the result is the same on any number of threads.
  static constexpr int kRegions = 4;
  // The lines of collapses: one per region and the main one.
  static constexpr uint32_t kLines = kRegions + 1;

  Region_Scheduler() {
    main_.id = kRegions;
    for (int r = 0; r < kRegions; ++r) {
      workers_[r].region = r;
      workers_[r].id = static_cast<uint32_t>(r);
    }
  }

  // Sets the regions of `vertices` points (x, y, z each) in a spatial order
  // (see spatial_order.h), within `bounds` (Point_Bounds).
  void Partition(const float* points, int32_t vertices, const std::array<float, 6>& bounds);

  // Regions are equal slices of the vertices in their spatial order; the
  // second partition's (see Share_Batch) are slabs across the first's borders.
  int32_t Region(int32_t v) const {
    if (across_borders_) return slab_[v];
    int32_t r = 0;
    for (int k = 1; k < kRegions; ++k) r += v >= region_start_[k];
    return r;
  }

  // The line that runs all but the shared batches.
  Worker& Main() { return main_; }

  // Whether a batch is large enough to share out with that many collapses
  // left: smaller ones cost more to share than to do in one line.
  static bool Worth_Sharing(size_t entries, int64_t collapses_left) {
    return entries >= kShared && collapses_left >= int64_t(kShared);
  }

  // The batch of `bucket` shared out among the regions, run on all threads,
  // each region's collapses bounded by its share of `collapses_left`, in
  // proportion to its entries; what is left becomes the main line's batch.
  // `vertex_of(entry)` is a vertex of the entry's edge, and
  // `process(entry, worker)` takes the entry in that worker's line and tells
  // whether it collapsed. Returns the collapses done.
  template <typename Vertex_Of, typename Process>
  int64_t Share_Batch(Large_Vector<Entry>& batch, uint32_t bucket, int64_t collapses_left,
                      const Vertex_Of& vertex_of, const Process& process);

  // Drops the lines' queues.
  void Release() {
    main_ = Worker();
    for (Worker& worker : workers_) worker.queue = Collapse_Queue();
  }

 private:
  // Batches smaller than this are done in one line: sharing costs more.
  static constexpr size_t kShared = size_t{1} << 14;
  // The same for what a shared batch leaves at its regions' borders.
  static constexpr size_t kShareRest = size_t{1} << 10;

  // One partition's turn: `entries` (taken from the back) shared out; what
  // the regions left comes back, in the order it would come out.
  template <typename Vertex_Of, typename Process>
  Large_Vector<Entry> Share_Out(const Large_Vector<Entry>& entries, uint32_t bucket,
                                int64_t collapses_left, int64_t* collapses,
                                const Vertex_Of& vertex_of, const Process& process);

  std::array<int32_t, kRegions> region_start_{};
  // Each vertex's slab along x (equal counts, by its first place): the
  // Morton order's top bits are z's and y's, so its quarters meet across
  // planes of z and y, which slabs along x cut only along lines.
  Large_Vector<uint8_t> slab_;
  bool across_borders_ = false;
  Worker main_;
  std::array<Worker, kRegions> workers_;
};

template <typename Vertex_Of, typename Process>
Large_Vector<Entry> Region_Scheduler::Share_Out(const Large_Vector<Entry>& entries,
                                                uint32_t bucket, int64_t collapses_left,
                                                int64_t* collapses, const Vertex_Of& vertex_of,
                                                const Process& process) {
  // Each entry's region, found on all threads; then each region's worker
  // takes its entries in their order.
  const size_t size = entries.size();
  Large_Vector<uint8_t> region(size);
  vtkSMPTools::For(size_t{0}, size, size_t{1} << 14, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      region[i] = static_cast<uint8_t>(Region(vertex_of(entries[i])));
    }
  });
  vtkSMPTools::For(0, kRegions, 1, [&](int first, int last) {
    for (int r = first; r < last; ++r) {
      Large_Vector<Entry> part;
      part.reserve(static_cast<size_t>(
          std::count(region.begin(), region.end(), static_cast<uint8_t>(r))));
      for (size_t i = 0; i < size; ++i) {
        if (region[i] == r) part.push_back(entries[i]);
      }
      Worker& worker = workers_[r];
      worker.collapses = 0;
      worker.share = static_cast<int64_t>(double(collapses_left) * double(part.size()) /
                                          double(std::max<size_t>(size, 1)));
      worker.deferred.clear();
      worker.queue.Set_Batch(std::move(part), bucket);
      Entry entry;
      while (worker.collapses < worker.share && worker.queue.Pop_In_Batch(&entry)) {
        worker.collapses += process(entry, worker);
      }
      worker.queue.Drain_Batch(&worker.deferred);
    }
  });
  // What the regions left, in region order; what they queued for later
  // batches joins the queue.
  Large_Vector<Entry> rest;
  *collapses = 0;
  for (Worker& worker : workers_) {
    *collapses += worker.collapses;
    rest.insert(rest.end(), worker.deferred.begin(), worker.deferred.end());
    worker.deferred = Large_Vector<Entry>();
    main_.queue.Absorb(worker.queue);
  }
  return rest;
}

template <typename Vertex_Of, typename Process>
int64_t Region_Scheduler::Share_Batch(Large_Vector<Entry>& batch, uint32_t bucket,
                                      int64_t collapses_left, const Vertex_Of& vertex_of,
                                      const Process& process) {
  int64_t collapses = 0;
  Large_Vector<Entry> rest =
      Share_Out(batch, bucket, collapses_left, &collapses, vertex_of, process);
  batch = Large_Vector<Entry>();
  // Most of what the regions left lies at their borders, inside the slabs
  // of the second partition, which take it on all threads in turn.
  collapses_left -= collapses;
  if (rest.size() >= kShareRest && collapses_left >= int64_t(kShareRest)) {
    std::reverse(rest.begin(), rest.end());
    across_borders_ = true;
    int64_t more = 0;
    rest = Share_Out(rest, bucket, collapses_left, &more, vertex_of, process);
    across_borders_ = false;
    collapses += more;
  }
  // Taken from the back: reversed, the first left comes out first.
  std::reverse(rest.begin(), rest.end());
  main_.queue.Set_Batch(std::move(rest), bucket);
  return collapses;
}

}  // namespace orvex::decimation

#endif  // ORVEX_MESH_INTERNAL_REGION_SCHEDULER_H
