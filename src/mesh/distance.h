// How far apart two surfaces are, measured on points sampled over both.
#ifndef ORVEX_MESH_DISTANCE_H
#define ORVEX_MESH_DISTANCE_H

#include <cstdint>

#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

struct Surface_Distance {
  double max_mm = 0;   // the largest distance of any sample to the other surface
  double mean_mm = 0;  // the mean of the two directions' mean distances
  int64_t samples = 0;
};

// The symmetric distance between `model` and `reference` (a finer surface the
// model was made from). Samples on the model: its vertices, the midpoint of
// each edge (once per edge when `model_topology` is given, from both sides
// otherwise) and the centroid of each triangle; on the reference: its
// vertices (its triangles are small, so a point on one is within half an
// edge of a sampled vertex, and the distance to the model is then at most
// that much more). Each sample's distance is exact, to the nearest triangle
// of the other surface, found through a grid of cells. Either surface
// empty: both figures infinite.
Surface_Distance Measure_Distance(const Mesh& model, const Mesh& reference,
                                  const Topology* model_topology = nullptr);

// The distance from each point of `points` (x, y, z) to the nearest triangle
// of `surface`: the one-sided figures (max and mean), for tests and tools.
Surface_Distance Distance_To(const float* points, int64_t count, const Mesh& surface);

}  // namespace orvex

#endif  // ORVEX_MESH_DISTANCE_H
