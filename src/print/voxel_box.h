// A box of an image's voxel grid, and one value per voxel over it: what the
// print preparations work on before their surface is extracted.
#ifndef ORVEX_PRINT_VOXEL_BOX_H
#define ORVEX_PRINT_VOXEL_BOX_H

#include <array>
#include <cstdint>

#include "mesh/large_vector.h"

namespace orvex {

// Voxels first..last of the image (extent indices), x fastest. A voxel's
// grid position is origin + index * spacing (mm), as the extraction's
// surface points are before placement.
struct Voxel_Box {
  std::array<int, 6> extent{};  // i0, i1, j0, j1, k0, k1 in the image's indices
  std::array<double, 3> origin{};
  std::array<double, 3> spacing{1, 1, 1};

  int Size(int axis) const { return extent[2 * axis + 1] - extent[2 * axis] + 1; }
  int64_t Count() const { return int64_t{Size(0)} * Size(1) * Size(2); }
  // Index of the box's voxel (i, j, k), counted from the box's first voxel.
  int64_t Index(int i, int j, int k) const {
    return (int64_t{k} * Size(1) + j) * Size(0) + i;
  }
  std::array<double, 3> Position(int i, int j, int k) const {
    return {origin[0] + (extent[0] + i) * spacing[0],
            origin[1] + (extent[2] + j) * spacing[1],
            origin[2] + (extent[4] + k) * spacing[2]};
  }
};

// What a voxel made solid holds: inside, and far enough from zero that no
// crossing of the extraction that stays depends on it.
inline constexpr float kFilled = 1.0f;

// A field over a box: negative outside, zero or more inside, as the
// extraction traces it.
struct Box_Field {
  Voxel_Box box;
  Large_Vector<float> values;  // box.Count() of them, in the box's order
};

}  // namespace orvex

#endif  // ORVEX_PRINT_VOXEL_BOX_H
