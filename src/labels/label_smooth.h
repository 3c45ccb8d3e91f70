// Smoothing of touching structures' surfaces together, so that a shared
// interface moves once for both sides and they stay in contact without
// crossing.
#ifndef ORVEX_LABELS_LABEL_SMOOTH_H
#define ORVEX_LABELS_LABEL_SMOOTH_H

#include <cstdint>
#include <vector>

#include "labels/label_surfaces.h"
#include "mesh/topology.h"

namespace orvex {

// The low-pass filter of mesh/smooth.h (`factor` 0 to 1) over the whole
// complex: a point inside a sheet between two sides moves with all of its
// neighbours, a point on a seam where three or more sides meet moves along
// the seam with its two neighbours there, and a point where seams meet
// stays; no point moves more than half a voxel along any voxel axis. Then, per structure, the points of its sheets against background
// move along their normals, all by one distance, until it encloses what it
// did (interfaces between structures are not moved: that would take volume
// from one to give to the other). A triangle left with zero area gets its
// points back. `structures` is the number of structures.
//
// Returns, per structure, how far its surface moved: the largest and the
// mean distance by which a vertex moved. A point inside a triangle moves by
// a weighted mean of its vertices' moves, so no point of the surface moved
// further than the largest: it bounds the distance between the surfaces
// before and after.
struct Surface_Move {
  double max_mm = 0, mean_mm = 0;
};
//
// `out_lists` (may be null) receives the surfaces' out lists (see
// Sort_Half_Edges), which the smoothing makes for itself anyway.
// `points_before` (may be null: a copy is then
// made) is the caller's copy of the points as they are on entry.
std::vector<Surface_Move> Smooth_Label_Surfaces(
    Label_Surfaces& surfaces, int32_t structures, double factor,
    Topology* out_lists = nullptr, const Large_Vector<float>* points_before = nullptr);

// Six times the volume each structure encloses, one per structure.
std::vector<double> Structure_Volumes(const Label_Surfaces& surfaces, int32_t structures);

}  // namespace orvex

#endif  // ORVEX_LABELS_LABEL_SMOOTH_H
