// Smoothing that takes the voxel grid's stair-steps off a surface and keeps
// its shape and volume.
#ifndef ORVEX_MESH_SMOOTH_H
#define ORVEX_MESH_SMOOTH_H

#include <cstdint>

#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

// Windowed-sinc low-pass filter of the vertex positions (a Chebyshev
// expansion of an ideal low-pass in the umbrella operator's spectrum, with a
// Hann window and the cut set so the pass band passes whole), 20 passes. `factor` in (0, 1] sets the pass band
// 10^(-4 factor): 0.5 gives 0.01, which removes the stair-steps of a
// marching-cubes surface; larger factors smooth more. 0 leaves the mesh
// alone.
//
// The filter shrinks thin and strongly curved parts a little (a sphere of
// three voxels' radius by about 4% of its volume at 0.5); the moved vertices
// are then offset along their normals, all by the same distance, so the
// enclosed volume stays what it was (when every shell is closed).
//
// Only vertices inside the 2-manifold move: vertices on a boundary or where
// bodies meet stay where they are. The triangles are not touched, and a
// triangle that smoothing would leave with zero area in float coordinates
// gets its vertices back where they were. Returns how many vertices were put
// back that way.
int64_t Smooth(Mesh& mesh, double factor);

// The same with the mesh's topology.
int64_t Smooth(Mesh& mesh, const Topology& topology, double factor);

}  // namespace orvex

#endif  // ORVEX_MESH_SMOOTH_H
