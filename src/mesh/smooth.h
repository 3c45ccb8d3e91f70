// Smoothing that takes the voxel grid's stair-steps off a surface and keeps
// its shape and volume.
#ifndef ORVEX_MESH_SMOOTH_H
#define ORVEX_MESH_SMOOTH_H

#include <cstdint>

#include "mesh/mesh.h"
#include "mesh/solids.h"
#include "mesh/topology.h"

namespace orvex {

struct Smooth_Result {
  // Vertices put back, part or all of the way: of triangles that would lose
  // their area or meet another, and of small shells that would be crushed.
  int64_t held_back = 0;
  // Cavities too small to survive the filter, removed whole, and the
  // volume they enclosed (mm^3, positive: what the solids gained).
  int64_t cavities_removed = 0;
  double cavities_removed_mm3 = 0;
  // Intersecting pairs (and zero-area triangles) that were there before
  // smoothing, left as they were.
  int64_t pairs_left = 0;
  int64_t zero_area_left = 0;
};

// Windowed-sinc low-pass filter of the vertex positions (a Chebyshev
// expansion of an ideal low-pass in the umbrella operator's spectrum, with a
// Hann window and the cut set so the pass band passes whole), 20 passes.
// `factor` in (0, 1] sets the pass band 10^(-4 factor): 0.5 gives 0.01,
// which removes the stair-steps of a marching-cubes surface; larger factors
// smooth more. 0 leaves the mesh alone.
//
// The filter shrinks thin and strongly curved parts a little (a sphere of
// three voxels' radius by about 4% of its volume at 0.5); the moved vertices
// are then offset along their normals, all by the same distance, so the
// enclosed volume stays what it was (when every shell is closed).
//
// Only vertices inside the 2-manifold move: vertices on a boundary or where
// bodies meet stay where they are. What smoothing promises is kept by
// taking moves back: a closed shell the filter would turn inside out or
// shrink to less than half its volume (a few voxels, small against the
// filter's reach) is put back as it was, or removed whole when it is a
// cavity with nothing inside it; then the vertices of triangles that would
// have zero area in float coordinates or meet another triangle go back
// half-way, then all the way (see Hold_Back). So a cavity stays a cavity,
// no shell is split, merged or turned over, and smoothing makes no
// intersection. The triangles are only touched where a cavity goes, and
// `topology` is kept the mesh's.
//
// Without `hold_back`, the last step is left to whoever takes the surface
// further (see Undo_Where_Broken, which undoes smoothing where decimation's
// result is broken): finding the pairs on the whole smoothed surface costs
// several times what finding them on a tenth of its triangles does.
// `unsmoothed`, when given, receives the points as they were before
// smoothing, one for each vertex of the result. `shells`, when given, are
// the mesh's (see Find_Shells; the islands stage has them), which spares
// finding them again.
Smooth_Result Smooth(Mesh& mesh, Topology& topology, double factor,
                     Large_Vector<float>* unsmoothed = nullptr, bool hold_back = true,
                     const Solids* shells = nullptr);
Smooth_Result Smooth(Mesh& mesh, double factor);

}  // namespace orvex

#endif  // ORVEX_MESH_SMOOTH_H
