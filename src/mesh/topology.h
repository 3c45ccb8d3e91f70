// How the triangles of a mesh meet: the half-edges around each vertex and the
// partner of each half-edge across its edge. Every clean-up stage starts here.
#ifndef ORVEX_MESH_TOPOLOGY_H
#define ORVEX_MESH_TOPOLOGY_H

#include <cstdint>
#include <vector>

#include "mesh/large_vector.h"
#include "mesh/mesh.h"

namespace orvex {

// Half-edge h = 3 * triangle + corner runs from the triangle's vertex at
// `corner` to the next one (counter-clockwise). An edge is manifold when
// exactly two half-edges lie on it and they run opposite ways: each is then
// the other's partner, and the two triangles are consistently oriented. Any
// other edge (one half-edge: boundary; more, or two running the same way, or
// a half-edge from a vertex to itself: non-manifold) gives its half-edges no
// partner.
inline constexpr int32_t kBoundary = -1;
inline constexpr int32_t kNonManifold = -2;

inline int32_t Next_Half_Edge(int32_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
inline int32_t Prev_Half_Edge(int32_t h) { return h % 3 == 0 ? h + 2 : h - 1; }

struct Topology {
  // Half-edges leaving each vertex: out[out_start[v] .. out_start[v + 1]).
  Large_Vector<int32_t> out_start;
  Large_Vector<int32_t> out;
  // Partner half-edge, or kBoundary / kNonManifold.
  Large_Vector<int32_t> partner;

  int32_t Source(const Mesh& mesh, int32_t h) const {
    return mesh.triangles[h];
  }
  int32_t Target(const Mesh& mesh, int32_t h) const {
    return mesh.triangles[Next_Half_Edge(h)];
  }
};

// Threaded; linear in the size of the mesh.
Topology Build_Topology(const Mesh& mesh);

// Only the out lists of `topology` (out_start, out), from the mesh's
// triangles; the partners are left alone.
void Sort_Half_Edges(const Mesh& mesh, Topology& topology);

// Whether the triangles around `v` form one closed fan through manifold
// edges: the vertex lies inside a 2-manifold, not on a boundary or where
// bodies meet.
bool Interior_Vertex(const Topology& topology, int32_t v);

// The same answer from the out lists alone (Sort_Half_Edges; no partners):
// every half-edge on an edge at `v` lies in a triangle around `v`, so its
// partners are found among them.
bool Interior_Vertex(const Mesh& mesh, const Topology& out_lists, int32_t v);

}  // namespace orvex

#endif  // ORVEX_MESH_TOPOLOGY_H
