// The exact Euclidean distance transform of a voxel grid with its own
// spacing along each axis.
#ifndef ORVEX_PRINT_DISTANCE_TRANSFORM_H
#define ORVEX_PRINT_DISTANCE_TRANSFORM_H

#include <array>
#include <cstdint>

#include "mesh/large_vector.h"

namespace orvex {

// For every voxel of a grid of `size` voxels (x fastest), the squared
// distance (mm^2) from its centre to the nearest seed voxel's centre, with
// `spacing` (mm) between voxels along each axis: infinite when there is no
// seed. Exact: the separable lower envelope of parabolas of Felzenszwalb and
// Huttenlocher, one pass per axis, linear in the voxels, on all threads.
Large_Vector<float> Squared_Distances(const std::array<int, 3>& size,
                                      const std::array<double, 3>& spacing,
                                      const Large_Vector<uint8_t>& seed);

}  // namespace orvex

#endif  // ORVEX_PRINT_DISTANCE_TRANSFORM_H
