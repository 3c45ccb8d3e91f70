// Surfaces for the mesh stage tests: implicit shapes sampled on a grid and
// extracted by the toolkit's marching cubes, and small meshes built by hand.
#ifndef ORVEX_TESTS_MESH_FIXTURES_H
#define ORVEX_TESTS_MESH_FIXTURES_H

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkSmartPointer.h>

#include "mesh/mesh.h"
#include "mesh/poly_data.h"

namespace orvex::test {

// Negative inside the shape.
using Field = std::function<double(double x, double y, double z)>;

inline Field Ball(double cx, double cy, double cz, double r) {
  return [=](double x, double y, double z) {
    return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz)) - r;
  };
}
inline Field Torus(double major, double minor) {
  return [=](double x, double y, double z) {
    const double q = std::sqrt(x * x + y * y) - major;
    return std::sqrt(q * q + z * z) - minor;
  };
}
// A box of half-sides hx, hy, hz around (cx, cy, cz).
inline Field Box_Field(double cx, double cy, double cz, double hx, double hy, double hz) {
  return [=](double x, double y, double z) {
    const double q[3] = {std::abs(x - cx) - hx, std::abs(y - cy) - hy, std::abs(z - cz) - hz};
    double outside = 0, inside = q[0];
    for (double d : q) {
      outside += d > 0 ? d * d : 0;
      inside = std::max(inside, d);
    }
    return std::sqrt(outside) + std::min(inside, 0.0);
  };
}
inline Field Union(Field a, Field b) {
  return [=](double x, double y, double z) { return std::min(a(x, y, z), b(x, y, z)); };
}
inline Field Minus(Field a, Field b) {  // a without b
  return [=](double x, double y, double z) { return std::max(a(x, y, z), -b(x, y, z)); };
}

// The image of -field (bright inside, as bone in CT) on a grid of spacing
// `step` over the cube [-half, half]^3, at least two cells past the shape.
inline vtkSmartPointer<vtkImageData> Sampled(const Field& field, double half,
                                              double step) {
  const int n = static_cast<int>(std::ceil(2 * half / step)) + 1;
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->SetDimensions(n, n, n);
  image->SetSpacing(step, step, step);
  image->SetOrigin(-half, -half, -half);
  image->AllocateScalars(VTK_DOUBLE, 1);
  double* s = static_cast<double*>(image->GetScalarPointer());
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        *s++ = -field(-half + i * step, -half + j * step, -half + k * step);
      }
    }
  }
  return image;
}

// The toolkit's contour turns its triangles so normals point towards lower
// values: outward for a bright inside. Checked by the tests of Measure.
inline Mesh Contour(vtkImageData* image, double value, bool marching_cubes = false) {
  vtkSmartPointer<vtkPolyDataAlgorithm> contour;
  if (marching_cubes) {
    auto cubes = vtkSmartPointer<vtkMarchingCubes>::New();
    cubes->SetValue(0, value);
    cubes->ComputeNormalsOff();
    contour = cubes;
  } else {
    auto edges = vtkSmartPointer<vtkFlyingEdges3D>::New();
    edges->SetValue(0, value);
    edges->ComputeNormalsOff();
    contour = edges;
  }
  contour->SetInputData(image);
  contour->Update();
  return Mesh_From_Poly_Data(contour->GetOutput(), marching_cubes);
}

// The shape's surface; the contour value is off zero so no sample lies on it.
inline Mesh Shape(const Field& field, double half, double step) {
  return Contour(Sampled(field, half, step), 1e-4 * std::sqrt(2.0) * step);
}

// A mesh from points and triangles written out.
inline Mesh Built(std::vector<float> points, std::vector<int32_t> triangles) {
  Mesh mesh;
  mesh.points.assign(points.begin(), points.end());
  mesh.triangles.assign(triangles.begin(), triangles.end());
  return mesh;
}

// An octahedron of `radius` around (x, y, z), outward.
inline void Add_Octahedron(Mesh& mesh, float x, float y, float z, float radius) {
  const int32_t base = static_cast<int32_t>(mesh.Vertex_Count());
  const float p[6][3] = {{x + radius, y, z}, {x - radius, y, z}, {x, y + radius, z},
                         {x, y - radius, z}, {x, y, z + radius}, {x, y, z - radius}};
  for (const auto& q : p) mesh.points.insert(mesh.points.end(), q, q + 3);
  const int32_t t[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                           {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  for (const auto& c : t) {
    for (int k = 0; k < 3; ++k) mesh.triangles.push_back(base + c[k]);
  }
}

}  // namespace orvex::test

#endif  // ORVEX_TESTS_MESH_FIXTURES_H
