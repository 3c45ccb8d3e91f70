// Undoing the clean-up where it broke the model: around a pair of triangles
// that meet, a zero-area triangle, a non-manifold edge or vertex, or a
// shell turned inside out or crushed, the decimation's collapses are undone
// and, where the undecimated triangles still meet, the smoothing of their
// vertices is taken back half-way, then whole.
#ifndef ORVEX_MESH_UNDO_H
#define ORVEX_MESH_UNDO_H

#include <cstdint>

#include "mesh/large_vector.h"
#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

// What the model was made from: the surface after smoothing (`fine`), its
// points before smoothing (as many), whether each of its vertices lay
// inside the 2-manifold, and the model's vertex each of its vertices went
// into (see Decimate).
struct Undo_Source {
  const Mesh& fine;
  const Large_Vector<float>& unsmoothed;
  const Large_Vector<char>& interior;
  const Large_Vector<int32_t>& vertex_map;
};

struct Undo_Result {
  int64_t collapses_undone = 0;  // model vertices put back as the fine ones they were made of
  int64_t held_back = 0;         // fine vertices whose smoothing was taken back
  // What no undoing removes, because it was there before smoothing.
  int64_t pairs_left = 0;
  int64_t defects_left = 0;  // zero-area triangles, non-manifold edges and vertices, shells
  bool changed = false;      // the model was rebuilt
};

// Checks `model` (the decimated surface, `topology` its topology) and,
// where it is broken, rebuilds it from `source` with the collapses there
// undone, round by round, until nothing is broken or nothing more can be
// undone. The rebuilt model's triangles are the fine surface's whose three
// corners went into three different vertices, in their order; `topology`
// becomes its topology.
Undo_Result Undo_Where_Broken(Mesh& model, Topology& topology, const Undo_Source& source);

}  // namespace orvex

#endif  // ORVEX_MESH_UNDO_H
