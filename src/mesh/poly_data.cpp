#include "mesh/poly_data.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkTypeInt64Array.h>
#include <vtkIdList.h>
#include <vtkPoints.h>

namespace orvex {

Mesh Mesh_From_Poly_Data(vtkPolyData* poly, bool weld) {
  Mesh mesh;
  const vtkIdType point_count = poly->GetNumberOfPoints();
  std::vector<float> points(3 * static_cast<size_t>(point_count));
  for (vtkIdType i = 0; i < point_count; ++i) {
    double p[3];
    poly->GetPoint(i, p);
    for (int k = 0; k < 3; ++k) points[3 * size_t(i) + k] = static_cast<float>(p[k]);
  }

  // Each point's vertex: by position when welding, else itself.
  std::vector<int32_t> vertex_of(static_cast<size_t>(point_count));
  std::iota(vertex_of.begin(), vertex_of.end(), 0);
  if (weld) {
    std::vector<int32_t> order(vertex_of);
    const auto key = [&](int32_t i) {
      return std::make_tuple(points[3 * size_t(i)], points[3 * size_t(i) + 1],
                             points[3 * size_t(i) + 2]);
    };
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return key(a) < key(b); });
    for (size_t i = 1; i < order.size(); ++i) {
      if (key(order[i]) == key(order[i - 1])) vertex_of[order[i]] = vertex_of[order[i - 1]];
    }
  }

  vtkCellArray* polys = poly->GetPolys();
  auto cell = vtkSmartPointer<vtkIdList>::New();
  std::vector<int32_t> triangles;
  triangles.reserve(3 * static_cast<size_t>(polys->GetNumberOfCells()));
  for (polys->InitTraversal(); polys->GetNextCell(cell);) {
    if (cell->GetNumberOfIds() != 3) continue;
    for (int k = 0; k < 3; ++k) {
      triangles.push_back(vertex_of[cell->GetId(k)]);
    }
  }

  // Compact: the used vertices in order of first index.
  std::vector<int32_t> new_index(static_cast<size_t>(point_count), -1);
  int32_t next = 0;
  for (int32_t& v : triangles) {
    if (new_index[v] < 0) {
      new_index[v] = next++;
      mesh.points.insert(mesh.points.end(), &points[3 * size_t(v)],
                         &points[3 * size_t(v)] + 3);
    }
    v = new_index[v];
  }
  mesh.triangles = std::move(triangles);
  return mesh;
}

vtkSmartPointer<vtkPolyData> Poly_Data_From_Mesh(const Mesh& mesh) {
  auto coordinates = vtkSmartPointer<vtkFloatArray>::New();
  coordinates->SetNumberOfComponents(3);
  coordinates->SetNumberOfTuples(static_cast<vtkIdType>(mesh.Vertex_Count()));
  std::copy(mesh.points.begin(), mesh.points.end(), coordinates->GetPointer(0));
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(coordinates);
  auto offsets = vtkSmartPointer<vtkTypeInt64Array>::New();
  offsets->SetNumberOfTuples(static_cast<vtkIdType>(mesh.Triangle_Count()) + 1);
  for (vtkIdType i = 0; i < offsets->GetNumberOfTuples(); ++i) offsets->SetValue(i, 3 * i);
  auto connectivity = vtkSmartPointer<vtkTypeInt64Array>::New();
  connectivity->SetNumberOfTuples(static_cast<vtkIdType>(mesh.triangles.size()));
  std::copy(mesh.triangles.begin(), mesh.triangles.end(), connectivity->GetPointer(0));
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(offsets, connectivity);
  auto poly = vtkSmartPointer<vtkPolyData>::New();
  poly->SetPoints(points);
  poly->SetPolys(cells);
  return poly;
}

}  // namespace orvex
