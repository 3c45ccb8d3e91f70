// Hollowing on the voxel grid: the field of a solid becomes the field of a
// shell whose wall is at least a given thickness, measured in the model's
// frame.
//
// The wall's inner surface is where the depth of a voxel centre below the
// solid's surface (the exact distance to the extracted surface, placed as
// the model is, so tilt and uneven slices count as they are) equals the
// wall; voxels deeper than that become a cavity. One field holds both
// surfaces, so the extraction gives them as one closed 2-manifold that
// cannot pass through itself:
// - Outside, and at every inside voxel that touches the outside (by a face,
//   an edge or a corner: the rim), the field keeps its own values, scaled by
//   a power of two, so every cube the outer surface crosses is what it was
//   and the outer surface is the plain extraction's to the bit.
// - Deeper voxels hold (wall - depth) in millimetres, so the inner surface
//   lies where the interpolated depth is the wall. No rim voxel becomes
//   cavity, so the cavity never shares a cube with the outside: the two
//   surfaces cannot join.
// - Where a cavity voxel is a face neighbour of a rim voxel (slices farther
//   apart than the wall is thick), its value is raised towards zero until
//   the crossing on that edge lies no shallower than the wall: the wall is
//   then thicker there than asked, never thinner.
// Parts thinner than twice the wall have no voxel that deep and stay solid,
// and a hollow smaller than a cube of the wall's side stays solid too (the
// slivers where a part is barely thicker than that save nothing and only
// trap resin).
#ifndef ORVEX_PRINT_HOLLOW_H
#define ORVEX_PRINT_HOLLOW_H

#include <cstdint>
#include <functional>
#include <vector>

#include "mesh/large_vector.h"
#include "mesh/mesh.h"
#include "print/voxel_box.h"

namespace orvex {

// Places grid positions (x, y, z each, mm) in the model's frame, in place.
using Place_Points = std::function<void(double* xyz, int64_t count)>;

// How the placement stretches the grid: the least and greatest factor by
// which it scales a length (over every slab between two slices), and the
// longest edge between neighbouring voxels once placed (mm); and the step
// to the neighbour that lies lowest in the model's frame (its axis, and -1
// or 1 along it).
struct Grid_Stretch {
  double least = 1, greatest = 1;
  double longest_edge = 0;
  int down_axis = 2, down_side = -1;
};

Grid_Stretch Measure_Stretch(const Voxel_Box& box, const Place_Points& place);

// The inside voxels that lie near enough to a wall for their depth to
// matter (the others are cavity), with their centres in the model's frame.
struct Wall_Band {
  std::vector<int64_t> voxels;  // box indices, in the box's order
  Large_Vector<float> placed;   // x, y, z of each
};

// Makes `field` (the closed field of the solids on the grid, with any
// cavities to be filled already inside) the field of their shells with
// walls of `wall_mm`. `outer` is the surface of `field` as extracted and
// placed, `stretch` the placement's (Measure_Stretch). Returns the band
// (drain holes are cut within it); leaves the field as it is, with no band,
// when no voxel lies that deep.
Wall_Band Hollow_Field(Box_Field& field, double wall_mm, const Mesh& outer,
                       const Place_Points& place, const Grid_Stretch& stretch);

}  // namespace orvex

#endif  // ORVEX_PRINT_HOLLOW_H
