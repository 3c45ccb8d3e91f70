// Cavities on the voxel grid: the regions of outside voxels that the outside
// of the volume cannot reach.
//
// The closed extraction joins two outside voxels into one region of its
// surface when they share a face or an edge, and parts them when they meet
// only at a corner (its cases wrap the two corners of a cube's diagonal in
// a triangle each, and join the two of a face's diagonal). A region is
// reached when a path of such steps leads from it out of the box. So an
// enclosed region here is exactly a cavity of the extracted surface: a
// closed shell of its own, facing inward, inside a solid; a pocket that
// opens to the outside through an edge is not one. Tests hold the two to
// each other on random masks.
#ifndef ORVEX_PRINT_CAVITIES_H
#define ORVEX_PRINT_CAVITIES_H

#include <cstdint>
#include <vector>

#include "print/voxel_box.h"

namespace orvex {

// A stretch of voxels i0..i1 (box indices) of row `row` (= j + k * rows per
// slice) that belongs to region `region` (0, 1, ...).
struct Region_Run {
  int64_t row;
  int32_t i0, i1;
  int32_t region;

  // The box index of the run's voxel i.
  int64_t Voxel(const Voxel_Box& box, int32_t i) const { return row * box.Size(0) + i; }
};

struct Voxel_Regions {
  int64_t count = 0;
  std::vector<Region_Run> runs;  // by row, then by i0

  // The region of the box's voxel (i, j, k), or -1 when it is not in one.
  int32_t Region_At(const Voxel_Box& box, int i, int j, int k) const;
  int32_t Region_At(const Voxel_Box& box, int64_t index) const;
};

// The enclosed regions of the voxels where `field` is negative (cavities).
// Everything beyond the box counts as outside.
Voxel_Regions Find_Enclosed(const Box_Field& field);

// Sets every voxel of the enclosed regions to `inside` (zero or more): the
// cavities filled. Returns how many there were.
int64_t Fill_Enclosed(Box_Field& field, float inside);

// The regions of inside voxels (zero or more) joined through their faces:
// the solids of the extracted surface, each one region with the walls of
// its cavities (the extraction parts inside voxels that meet only at an
// edge or a corner).
Voxel_Regions Find_Solid_Regions(const Box_Field& field);

}  // namespace orvex

#endif  // ORVEX_PRINT_CAVITIES_H
