// Preparation for printing, on the voxel grid before the model is placed:
// cavities filled, the solid hollowed to a wall thickness, drain holes cut.
//
// Each works on the closed field the extraction traces and gives the
// surface extracted from the changed field, so the model stays one closed
// 2-manifold made by the one extraction, and the stages after (placement,
// islands, smoothing, decimation) treat it as any other. They run before
// smoothing and decimation, which then work on fewer shells and keep their
// own promises.
#ifndef ORVEX_PRINT_PRINT_H
#define ORVEX_PRINT_PRINT_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include "mesh/mesh.h"
#include "print/hollow.h"

class vtkImageData;

namespace orvex {

class IsoSurface;

// Every option is off by default; the caller checks the ranges.
struct Print_Options {
  bool fill_cavities = false;  // fill every closed cavity of every solid
  double hollow_mm = 0;        // wall thickness (0: not hollowed)
  int drain_holes = 0;         // with hollow_mm: holes to cut
  double drain_diameter_mm = 0;
  // The islands rules the model meets after: drain holes go only to the
  // solids they keep.
  bool keep_largest = false;
  double min_volume_mm3 = 0;
};

inline bool Any(const Print_Options& options) {
  return options.fill_cavities || options.hollow_mm > 0;
}

// What the preparation needs of the conversion around it.
struct Print_Hooks {
  Place_Points place_points;
  // The model of a surface extracted on the grid: placed and facing outward.
  std::function<Mesh(vtkPolyData*)> place_surface;
  // Told the share of the work done; false stops it.
  std::function<bool(double)> go_on;
};

struct Print_Result {
  enum class Status { kDone, kCancelled, kRefused };
  Status status = Status::kDone;
  std::string message;  // why, when refused
  // The surface to place in the extracted surface's stead (grid
  // coordinates, as the extraction gives them).
  vtkSmartPointer<vtkPolyData> surface;
  int64_t cavities_filled = 0;
  double volume_filled_mm3 = 0;  // measured: the filled model's volume less the plain one's
  std::vector<std::array<double, 3>> drain_holes;  // model frame, mm (see drain_holes.h)
  // How far a hole's position lies from the surface at most: its radius and
  // a voxel's edge.
  double drain_hole_reach_mm = 0;
  bool hollowed = false;  // some part was thick enough to hollow
  int64_t solid_hollows = 0;  // hollows left solid for want of a drain hole
};

// `extraction` is the closed extraction that traced `extracted` from
// `image` (whose voxels it still holds).
Print_Result Prepare_For_Print(vtkImageData* image, const IsoSurface& extraction,
                               vtkPolyData* extracted, const Print_Options& options,
                               const Print_Hooks& hooks);

// The closed cavities of a model: closed shells facing inward, each inside
// the outer shell of a solid.
int64_t Count_Cavities(const Mesh& mesh);

}  // namespace orvex

#endif  // ORVEX_PRINT_PRINT_H
