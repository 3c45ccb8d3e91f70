// The low-pass filter behind smoothing, on any graph of neighbouring
// vertices: a mesh's edges, or the sheets and seams of touching structures.
#ifndef ORVEX_MESH_LOW_PASS_H
#define ORVEX_MESH_LOW_PASS_H

#include <cstdint>
#include <vector>

#include "mesh/large_vector.h"

namespace orvex {

// Windowed-sinc low-pass filter of `points` (x, y, z per vertex; see
// mesh/smooth.h for the pass band `factor` sets): each vertex whose
// `moving` flag is set takes its filtered position, the umbrella operator
// averaging its neighbours neighbour[start[v] .. start[v + 1]); the others
// stay. `original` holds the points as they are on entry (the caller keeps
// that copy; the filter reads it and makes none of its own).
void Low_Pass(Large_Vector<float>& points, const std::vector<char>& moving,
              const int32_t* start, const int32_t* neighbour, double factor,
              const Large_Vector<float>& original);

}  // namespace orvex

#endif  // ORVEX_MESH_LOW_PASS_H
