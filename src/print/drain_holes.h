// Drain holes through the wall of a hollowed solid, from the lowest points
// of its hollow straight down (in the model's frame) to the outside.
#ifndef ORVEX_PRINT_DRAIN_HOLES_H
#define ORVEX_PRINT_DRAIN_HOLES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "print/cavities.h"
#include "print/hollow.h"
#include "print/voxel_box.h"

namespace orvex {

struct Drain_Request {
  int count = 0;
  double diameter_mm = 0;
  double wall_mm = 0;
  // The islands rules the model meets next: holes go only to the solids
  // they keep.
  bool keep_largest = false;
  double min_volume_mm3 = 0;
};

struct Drain_Holes {
  // Where each hole leaves its hollow: on its axis, at the height of the
  // hollow's floor there (model frame, mm).
  std::vector<std::array<double, 3>> at;
  // Hollows of kept solids that got no hole (more of them than holes),
  // left solid.
  int64_t solid_hollows = 0;
  // Empty, or why a hole could not be cut (one line for a person).
  std::string refused;
};

// Cuts the holes of `request` into `field`, made by Hollow_Field with `band`
// from the placed surface `outer`; `solids` are the regions of the field's
// inside voxels before hollowing.
//
// Each hollow (an enclosed region of cavity voxels) of a kept solid, largest
// first, gets a hole at its lowest point while holes are left; a hollow
// that gets none could not drain and is left solid. The holes left over go
// to the largest hollow, each at the cavity voxel farthest from the holes
// before among its lowest (within one diameter of its lowest point, or
// twice that, and so on, until one lies a diameter and a wall from every
// hole before). The floor is made of the cavity voxels with wall below them
// (the neighbour lowest in the model's frame), each at the height where the
// cavity's surface crosses the edge between the two. A hole is a vertical
// cylinder from its
// voxel down to below where the solid ends under it, carved as the signed
// distance to the cylinder where that is less than the field. Every hole
// must open its hollow to the outside of the box: one too thin for the grid
// to carve is refused.
Drain_Holes Cut_Drain_Holes(Box_Field& field, const Wall_Band& band,
                            const Voxel_Regions& solids, const Mesh& outer,
                            const Drain_Request& request, const Grid_Stretch& stretch);

}  // namespace orvex

#endif  // ORVEX_PRINT_DRAIN_HOLES_H
