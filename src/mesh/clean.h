// The clean-up of an extracted surface, stage by stage: islands, smoothing,
// decimation, and the measured distance of the result from the surface it
// came from.
#ifndef ORVEX_MESH_CLEAN_H
#define ORVEX_MESH_CLEAN_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "mesh/measure.h"
#include "mesh/mesh.h"
#include "mesh/solids.h"
#include "platform/stage_table.h"

namespace orvex {

// Every option is off by default; the caller checks the ranges.
struct Clean_Options {
  bool keep_largest = false;    // keep only the largest solid
  double min_volume_mm3 = 0;    // drop solids enclosing less (0: none)
  double smooth = 0;            // 0 (off) to 1, see mesh/smooth.h
  double decimate = 1;          // share of triangles to keep, in (0, 1]
  double max_error_mm = 0;      // bound on the measured distance (0: none)
};

enum class Clean_Status {
  kDone,
  kEmpty,      // nothing would remain: no model
  kCancelled,  // the progress callback said stop: the mesh is emptied
  kUnbounded,  // the measured distance exceeds max_error_mm even undecimated
};


struct Clean_Result {
  Clean_Status status = Clean_Status::kDone;
  std::string message;  // why, when not kDone
  int64_t triangles_before = 0;   // before decimation
  int64_t components_removed = 0;
  Largest_Choice largest;  // with keep_largest: how the kept solid was chosen
  double volume_change_percent = 0;  // by smoothing
  // Symmetric distance of the result from the surface after the islands
  // stage (see mesh/distance.h); zero when neither smoothing nor decimation
  // ran.
  double max_error_mm = 0;
  double mean_error_mm = 0;
  int decimation_attempts = 0;  // more than one when max_error_mm backed off
  // By stage of the stage table, from kFirstCleanStage.
  std::array<double, kCleanStageCount> seconds{};
  Mesh_Measures measures;  // of the result (reason: why not a closed 2-manifold)
  // Cavities smoothing removed as too small to survive it, and their volume
  // (mm^3, what the solids gained).
  int64_t cavities_removed = 0;
  double cavities_removed_mm3 = 0;
  // Intersecting triangle pairs of the result (see mesh/intersections.h):
  // only those of the surface as extracted, which no undoing removes.
  int64_t self_intersections = 0;
  // Collapses undone and vertices whose smoothing was held back, to keep
  // the result free of intersections and defects.
  int64_t collapses_undone = 0;
  int64_t held_back = 0;
};

// Runs the stages in order on `mesh`. `progress` (may be empty) gets growing
// fractions of the whole clean-up, in the stage table's proportions, and the
// running stage's name there; returning false cancels.
// The distance is measured from the surface before smoothing without the
// cavities smoothing removed (they are counted apart).
Clean_Result Clean_Mesh(Mesh& mesh, const Clean_Options& options,
                        const std::function<bool(double, const char*)>& progress);

}  // namespace orvex

#endif  // ORVEX_MESH_CLEAN_H
