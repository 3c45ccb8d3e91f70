// Exact distances from points to the nearest triangle of a surface, for
// points anywhere around it: millimetres deep inside a solid as well as on
// its surface.
#ifndef ORVEX_MESH_NEAREST_TRIANGLE_H
#define ORVEX_MESH_NEAREST_TRIANGLE_H

#include <cstdint>

#include "mesh/mesh.h"

namespace orvex {

// The distance from each of `count` points (x, y, z) to the nearest triangle
// of `surface`, exact in float arithmetic, into `distances` (mm; infinite
// when the surface has no triangle), on all threads. The triangles are held
// in a hierarchy of bounding boxes, and a query opens only the boxes nearer
// than the best triangle so far; a grid of cells would be searched cell by
// cell out to the point's distance, which deep inside a solid is thousands
// of empty cells. Each query starts from the nearest triangle of the one
// before: points that lie near one another should come in a row.
void Nearest_Distances(const float* points, int64_t count, const Mesh& surface,
                       float* distances);

}  // namespace orvex

#endif  // ORVEX_MESH_NEAREST_TRIANGLE_H
