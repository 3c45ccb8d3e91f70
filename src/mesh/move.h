// Moving a mesh without letting the rounding of its points break it.
#ifndef ORVEX_MESH_MOVE_H
#define ORVEX_MESH_MOVE_H

#include <array>
#include <cstdint>

#include "mesh/mesh.h"

namespace orvex {

struct Moved_Mesh {
  int64_t pairs = 0;      // intersecting triangle pairs after the move
  int64_t zero_area = 0;  // triangles of zero area after the move
};

// Adds `move` to every point, rounded to the nearest float. Rounding can
// make triangles that were nearly flat flat, or nearly touching touch;
// where it does, each vertex involved takes, of the two floats on either
// side of its exact moved place along each axis, the combination that
// leaves its triangles whole and apart (and nothing below `floor` along
// an axis), and the mesh is checked again, a few rounds at most. What is
// left is counted.
Moved_Mesh Move_Points(Mesh& mesh, const std::array<double, 3>& move,
                       const std::array<float, 3>& floor);

// Vertices at the same float position become one (the first of them), as a
// reader that joins the points of an STL file makes them; the triangles
// and the vertices left keep their order. Returns whether any were joined.
bool Join_Equal_Points(Mesh& mesh);

// Turns every triangle over (its second and third vertices swapped): the
// surface of a placement that mirrors winds the right way again.
void Turn_Over(Mesh& mesh);

}  // namespace orvex

#endif  // ORVEX_MESH_MOVE_H
