// From the traced surfaces of a segmentation to one model per structure:
// islands, smoothing together and decimating (what they make meet taken
// back), and each model's measures.
#ifndef ORVEX_LABELS_STRUCTURE_MODELS_H
#define ORVEX_LABELS_STRUCTURE_MODELS_H

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "labels/label_surfaces.h"
#include "mesh/measure.h"
#include "mesh/mesh.h"

namespace orvex {

struct Structure_Options {
  bool keep_largest = false;  // per structure: only its solid of the largest volume
  double min_volume_mm3 = 0;  // per structure: drop solids enclosing less
  double smooth = 0;          // 0 to 1, see labels/label_smooth.h
  // Share of triangles to keep, in (0, 1]: each sheet between two sides is
  // decimated on its own with its rim (the seams) fixed, so the sheets still
  // meet where they did and every structure stays closed.
  double decimate = 1;
  double max_error_mm = 0;  // bound on the decimation's quadric error (0: none)
  // All models moved together, their lowest corner to the origin (3MF's
  // build plate), before they are measured.
  bool to_positive_octant = false;
};

struct Structure_Model {
  int32_t structure = 0;  // index into Label_Volume::structures
  Mesh mesh;              // facing out, patient coordinates
  Mesh_Measures measures;
  int64_t components_removed = 0;
  double volume_change_percent = 0;  // by smoothing
  // How far smoothing moved the surface: the largest move of any point,
  // which bounds the distance from the surface before smoothing, and the
  // mean move of its vertices (see labels/label_smooth.h); zero without
  // smoothing. With decimation: the symmetric distance from the surface
  // before smoothing and decimation, measured (see mesh/distance.h).
  double max_error_mm = 0, mean_error_mm = 0;
  int64_t triangles_before = 0;  // before decimation
  // Pairs of its triangles that pass through each other (see
  // mesh/intersections.h), as written: smoothing's and decimation's are
  // taken back, so only the surface's own as traced are left.
  int64_t self_intersections = 0;
};

// The models of the structures whose flag `wanted` sets, in their order.
// A solid of one structure that the islands options drop leaves its
// neighbours as they were (their side of the shared interface stays, now
// against background). `progress` (may be empty) gets growing fractions;
// returning false stops, and the result is then empty.
// `move` receives the move added to every point (zero unless
// to_positive_octant). `surfaces` is left empty.
std::vector<Structure_Model> Make_Structure_Models(
    Label_Surfaces& surfaces, const std::vector<char>& wanted, const Structure_Options& options,
    const std::function<bool(double)>& progress, std::array<double, 3>* move);

}  // namespace orvex

#endif  // ORVEX_LABELS_STRUCTURE_MODELS_H
