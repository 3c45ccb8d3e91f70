// Fewer triangles for the same shape: quadric-error edge collapse that keeps
// a closed 2-manifold closed and 2-manifold, its solids neither merged nor
// split.
#ifndef ORVEX_MESH_DECIMATE_H
#define ORVEX_MESH_DECIMATE_H

#include <cstdint>

#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

struct Decimate_Limits {
  int64_t target_triangles = 0;  // stop at this many (0: no count target)
  // Stop before any collapse whose quadric error (root of the summed squared
  // distances of the new vertex to the planes of the original triangles
  // around it) exceeds this; 0 for none.
  double max_quadric_error_mm = 0;
};

// Collapses edges cheapest first (a priority queue of every edge between
// two vertices inside the manifold, costed again around each collapse),
// each to the point of least quadric error (or the cheaper end or midpoint
// where that point is ill-defined or far off). A collapse is refused when
// it would
// - break the link condition (the ends share neighbours other than the two
//   vertices opposite the edge), which is what keeps the mesh 2-manifold and
//   stops a shell from being pinched in two,
// - leave a vertex with fewer than three triangles (a shell never shrinks
//   below a tetrahedron, so none disappears),
// - turn a neighbouring triangle over or leave it with zero area in float
//   coordinates.
// Vertices on a boundary, on a non-manifold edge or where bodies meet never
// move, and edges are only collapsed between two vertices inside the
// manifold: an open or defective mesh keeps its defects as they are.
// For each vertex of the mesh: the result's vertex it went into (its own
// where it stayed), and whether it lay inside the 2-manifold. The result's
// triangles are exactly those of the mesh whose three corners went into
// three different vertices.
struct Decimate_Map {
  Large_Vector<int32_t> vertex;
  Large_Vector<char> interior;
};

// Returns the number of triangles left. `topology` is the mesh's; when
// `result_topology` is given it receives the topology of the result, and
// `map` the map above.
int64_t Decimate(Mesh& mesh, const Topology& topology, const Decimate_Limits& limits,
                 Topology* result_topology, Decimate_Map* map = nullptr);
// The same, taking the topology over: it is dropped as soon as the mesh is
// loaded, which lowers the peak memory by its size.
int64_t Decimate(Mesh& mesh, Topology&& topology, const Decimate_Limits& limits,
                 Topology* result_topology, Decimate_Map* map = nullptr);
// The same from `input`, left as it is, into `output`.
int64_t Decimate(const Mesh& input, const Topology& topology, const Decimate_Limits& limits,
                 Mesh* output, Topology* result_topology, Decimate_Map* map);
int64_t Decimate(const Mesh& input, Topology&& topology, const Decimate_Limits& limits,
                 Mesh* output, Topology* result_topology, Decimate_Map* map);
int64_t Decimate(Mesh& mesh, const Decimate_Limits& limits);

}  // namespace orvex

#endif  // ORVEX_MESH_DECIMATE_H
