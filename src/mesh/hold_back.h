// Taking back part of a move of a mesh's vertices where the move made
// triangles pass through one another or lose their area.
#ifndef ORVEX_MESH_HOLD_BACK_H
#define ORVEX_MESH_HOLD_BACK_H

#include <cstdint>

#include "mesh/large_vector.h"
#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

struct Hold_Back_Result {
  int64_t vertices = 0;  // held back, part or all of the way
  // Intersecting pairs and zero-area triangles whose vertices are all back
  // where they were: they were there before the move.
  int64_t pairs_left = 0;
  int64_t zero_area_left = 0;
};

// `mesh` holds the moved points, `before` (as many) where they were, and
// `topology` is the mesh's (its out lists are enough: see Sort_Half_Edges).
// Each vertex of an intersecting pair or a
// zero-area triangle goes half-way back, then all the way, and the
// triangles around the vertices that went back are tested again, until
// none is left or every vertex involved is back where it was. Vertices not
// involved keep their move.
Hold_Back_Result Hold_Back(Mesh& mesh, const Topology& topology,
                           const Large_Vector<float>& before);

}  // namespace orvex

#endif  // ORVEX_MESH_HOLD_BACK_H
