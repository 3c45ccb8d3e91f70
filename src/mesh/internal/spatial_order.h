// A mesh's vertices along a Morton (Z-order) curve, and its triangles by
// their first vertex in that order: neighbours on the surface then lie near
// each other in memory, so work that walks around a vertex finds the
// triangles and points it needs in a few cache lines instead of dozens.
#ifndef ORVEX_MESH_INTERNAL_SPATIAL_ORDER_H
#define ORVEX_MESH_INTERNAL_SPATIAL_ORDER_H

#include <array>
#include <cstdint>

#include "mesh/large_vector.h"
#include "mesh/mesh.h"

namespace orvex {

struct Spatial_Order {
  Large_Vector<int32_t> new_vertex;    // each vertex's place in the order
  Large_Vector<int32_t> input_vertex;  // the vertex at each place, when asked
  Large_Vector<int32_t> new_triangle;  // each triangle's place
};

// 30 bits: the low 10 of each coordinate, interleaved (x lowest).
uint32_t Morton(uint32_t x, uint32_t y, uint32_t z);

// The order of `mesh`, whose points lie within `bounds` (Point_Bounds):
// each axis in 1024 steps, ties by the vertex's index, triangles by their
// lowest new vertex and then in their own order. Found on all threads, the
// same on any number of them. `with_input_vertex`: also the inverse.
Spatial_Order Order_In_Space(const Mesh& mesh, const std::array<float, 6>& bounds,
                             bool with_input_vertex);

}  // namespace orvex

#endif  // ORVEX_MESH_INTERNAL_SPATIAL_ORDER_H
