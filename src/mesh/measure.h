// What a mesh is: counts, closedness, manifoldness, volume, area, bounds.
#ifndef ORVEX_MESH_MEASURE_H
#define ORVEX_MESH_MEASURE_H

#include <array>
#include <cstdint>
#include <string>

#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

struct Mesh_Measures {
  int64_t triangles = 0;
  int64_t vertices = 0;
  int64_t components = 0;  // solids (see mesh/solids.h)
  int64_t boundary_edges = 0;  // edges of exactly one triangle
  // Edges of more than two triangles, or of two that run it the same way.
  int64_t nonmanifold_edges = 0;
  // Vertices whose triangles do not form one fan (bodies meeting at a point).
  int64_t nonmanifold_vertices = 0;
  int64_t zero_area_triangles = 0;  // in the stored float coordinates
  bool closed = false;  // no boundary and no non-manifold edges
  double volume_mm3 = 0;  // signed: positive when the normals point out
  double area_mm2 = 0;
  std::array<double, 6> bounds{};  // xmin, xmax, ymin, ymax, zmin, zmax
  int64_t cavities = 0;  // see Count_Cavities (mesh/solids.h)
  // Empty for a closed 2-manifold with positive volume and no zero-area
  // triangle; else why not, e.g. "3 boundary edges, 1 non-manifold vertex".
  std::string reason;

  bool Closed_Manifold() const { return reason.empty(); }
};

Mesh_Measures Measure(const Mesh& mesh);

// The bounds of the mesh's points (xmin, xmax, ymin, ymax, zmin, zmax; +inf
// and -inf when it has none), found on all threads.
std::array<float, 6> Point_Bounds(const Mesh& mesh);

// The same with the mesh's topology.
Mesh_Measures Measure(const Mesh& mesh, const Topology& topology);

// Whether the triangle has zero area in float coordinates (repeated vertex,
// or three points on one line), decided exactly.
bool Zero_Area(const Mesh& mesh, int32_t triangle);

}  // namespace orvex

#endif  // ORVEX_MESH_MEASURE_H
