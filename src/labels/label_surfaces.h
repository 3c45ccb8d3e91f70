// The surfaces of a label volume's structures, traced together in one pass
// over the voxels: every structure a closed 2-manifold, and where two
// structures share voxel faces they share the very triangles there.
#ifndef ORVEX_LABELS_LABEL_SURFACES_H
#define ORVEX_LABELS_LABEL_SURFACES_H

#include <array>
#include <cstdint>
#include <vector>

#include "labels/label_volume.h"
#include "mesh/large_vector.h"
#include "mesh/mesh.h"

namespace orvex {

inline constexpr int32_t kBackground = -1;

// Every triangle once, with the structure it faces out of (`inner`, an index
// into Label_Volume::structures) and the one on its other side (`outer`,
// kBackground for background or the outside of the volume). A structure's
// surface is its inner triangles as they are and its outer ones turned over.
struct Label_Surfaces {
  Mesh mesh;  // patient coordinates (LPS, mm)
  Large_Vector<int32_t> inner, outer;
  // The volume's voxel axes in patient coordinates (columns of its frame):
  // how far a point may move is measured in voxels.
  std::array<std::array<double, 3>, 3> axes{};
};

// Traces the structures whose `wanted` flag is set (one per structure; the
// others count as background).
//
// The voxel centres are split into tetrahedra (six per cube of eight
// centres, around the cube's diagonal from its lowest corner to its
// highest), and the surface between two labels is the dual of the
// tetrahedra's edges that join them: around each such edge, a polygon
// through a point of each tetrahedron on it. The complex of those polygons
// has three cells at each of its edges and four at each of its points, so
// any union of cells - a structure - is bounded by a closed 2-manifold,
// whatever the labels, and two structures meet on polygons both hold. Where
// a cube's labels give each structure one disc around the cube's centre
// (nearly everywhere), its points are one point at that centre, the voxels'
// shared corner: the surface is then the voxels' faces, and a structure
// encloses exactly its voxels' volume. Elsewhere (structures touching
// themselves along an edge or at a corner) the points sit an eighth of a
// voxel apart around the centre. Each volume face is capped half a voxel
// beyond the voxel centres, as the threshold path's caps are.
Label_Surfaces Extract_Label_Surfaces(const Label_Volume& volume,
                                      const std::vector<char>& wanted);

// Structure `s`'s surface as a mesh of its own (its vertices only, in the
// order they first appear), facing out of it. `from` (may be null) receives
// the index in `surfaces` of each of its triangles.
Mesh Structure_Mesh(const Label_Surfaces& surfaces, int32_t s,
                    std::vector<int64_t>* from = nullptr);

// The same for every structure whose `wanted` flag is set (an empty mesh
// for the others), in one pass over the triangles; the structures' meshes
// are made on all threads, each with its vertices in the order of the
// whole surface's.
std::vector<Mesh> Structure_Meshes(const Label_Surfaces& surfaces,
                                   const std::vector<char>& wanted);

// The same, leaving `surfaces` empty: its sides go before the meshes are
// made (the meshes and the surfaces they come from are the peak).
std::vector<Mesh> Take_Structure_Meshes(Label_Surfaces& surfaces,
                                        const std::vector<char>& wanted);

}  // namespace orvex

#endif  // ORVEX_LABELS_LABEL_SURFACES_H
