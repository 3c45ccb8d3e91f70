// The surface that the model stages after the extraction pass along: an
// indexed triangle mesh in the model's frame.
#ifndef ORVEX_MESH_MESH_H
#define ORVEX_MESH_MESH_H

#include <cstddef>
#include <cstdint>

#include "mesh/large_vector.h"

namespace orvex {

// Points are millimetres, stored as the floats every output format holds, so
// what is measured on a mesh is what a file of it holds. Each triangle winds
// counter-clockwise seen from outside its solid: normals point out, and a
// closed mesh encloses a positive volume. Indices are 32-bit: a surface with
// more than 2^31 points is refused before it gets here. The arrays of a
// large surface are in huge-page memory (see Large_Vector).
struct Mesh {
  Large_Vector<float> points;       // x, y, z of each vertex
  Large_Vector<int32_t> triangles;  // three vertex indices per triangle

  std::size_t Vertex_Count() const { return points.size() / 3; }
  std::size_t Triangle_Count() const { return triangles.size() / 3; }
};

// Whole triples, and every index names a point: what each stage relies on
// (for asserts; it reads every index).
inline bool Well_Formed(const Mesh& mesh) {
  if (mesh.points.size() % 3 != 0 || mesh.triangles.size() % 3 != 0) return false;
  const int64_t vertices = static_cast<int64_t>(mesh.Vertex_Count());
  for (const int32_t v : mesh.triangles) {
    if (v < 0 || v >= vertices) return false;
  }
  return true;
}

}  // namespace orvex

#endif  // ORVEX_MESH_MESH_H
