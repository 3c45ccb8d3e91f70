/*
 * Converts between VTK polygon data and the indexed mesh, copying the data both ways. Reading goes
 * through two index maps: the first sends each point to the vertex that stands for it, the second
 * numbers the vertices that triangles use. Points are turned into floats before welding, so
 * positions that differ only as doubles can still become one vertex. Writing keeps the order of
 * points and triangles.
 */
#include "mesh/poly_data.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <tuple>
#include <utility>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkTypeInt64Array.h>
#include <vtkIdList.h>
#include <vtkPoints.h>
#include <vtkSMPTools.h>

#include "mesh/triangle_cells.h"

namespace orvex {

Mesh Mesh_From_Poly_Data(vtkPolyData* poly, bool weld) {
  Mesh mesh;
  const vtkIdType point_count = poly->GetNumberOfPoints();
  Large_Vector<float> points(3 * static_cast<size_t>(point_count));
  // Polygon data without points may have no points object at all, so the count is tested before it
  // is used.
  auto* floats = point_count > 0 ? vtkFloatArray::FastDownCast(poly->GetPoints()->GetData())
                                 : nullptr;
  if (floats != nullptr && floats->GetNumberOfComponents() == 3) {
    std::copy_n(floats->GetPointer(0), points.size(), points.data());
  } else {
    for (vtkIdType i = 0; i < point_count; ++i) {
      double p[3];
      poly->GetPoint(i, p);
      for (int k = 0; k < 3; ++k) points[3 * size_t(i) + k] = static_cast<float>(p[k]);
    }
  }

  // Each point's vertex: by position when welding (the first point of each
  // position stands for it), else itself.
  Large_Vector<int32_t> vertex_of(static_cast<size_t>(point_count));
  std::iota(vertex_of.begin(), vertex_of.end(), 0);
  if (weld) {
    Large_Vector<int32_t> order(vertex_of);
    const auto position = [&](int32_t i) {
      return std::make_tuple(points[3 * size_t(i)], points[3 * size_t(i) + 1],
                             points[3 * size_t(i) + 2]);
    };
    // By position, then index: a total order, whatever the threads.
    vtkSMPTools::Sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return std::make_pair(position(a), a) < std::make_pair(position(b), b);
    });
    for (size_t i = 1; i < order.size(); ++i) {
      if (position(order[i]) == position(order[i - 1])) {
        // The entry before is already resolved, so a run of equal positions ends up at its lowest
        // index.
        vertex_of[order[i]] = vertex_of[order[i - 1]];
      }
    }
  }

  // The three-point cells, read straight from the cell arrays.
  Large_Vector<int32_t> triangles;
  Visit_Cells(poly->GetPolys(), [&](auto* offsets, auto* connectivity) {
    // Offsets hold one value more than there are cells: 0, 3, 7, 10 describes three cells of 3, 4
    // and 3 points. The middle one is skipped and 6 indices are kept.
    const vtkIdType cells = offsets->GetNumberOfValues() - 1;
    if (cells <= 0) return;
    const auto* o = offsets->GetPointer(0);
    const auto* c = connectivity->GetPointer(0);
    triangles.resize(3 * static_cast<size_t>(cells));
    size_t kept = 0;
    for (vtkIdType cell = 0; cell < cells; ++cell) {
      if (o[cell + 1] - o[cell] != 3) continue;
      // A triangle whose corners were welded together is kept with its repeated vertex.
      for (int k = 0; k < 3; ++k) triangles[kept++] = vertex_of[c[o[cell] + k]];
    }
    triangles.resize(kept);
  });

  // Compact: the used vertices in order of first index.
  Large_Vector<int32_t> new_index(static_cast<size_t>(point_count), -1);
  int32_t next = 0;
  for (int32_t& v : triangles) {
    // Triangles (7, 2, 9) and (2, 7, 4) become (0, 1, 2) and (1, 0, 3), and `next` ends at 4.
    if (new_index[v] < 0) new_index[v] = next++;
    v = new_index[v];
  }
  mesh.points.resize(3 * static_cast<size_t>(next));
  for (vtkIdType p = 0; p < point_count; ++p) {
    const int32_t n = new_index[p];
    // Points still at -1 are in no triangle, among them those welded into another, and are left
    // out.
    if (n >= 0) std::copy_n(&points[3 * size_t(p)], 3, &mesh.points[3 * size_t(n)]);
  }
  mesh.triangles = std::move(triangles);
  return mesh;
}

vtkSmartPointer<vtkPolyData> Poly_Data_From_Mesh(const Mesh& mesh) {
  auto coordinates = vtkSmartPointer<vtkFloatArray>::New();
  // The component count has to come first, since the tuple count allocates room by it.
  coordinates->SetNumberOfComponents(3);
  coordinates->SetNumberOfTuples(static_cast<vtkIdType>(mesh.Vertex_Count()));
  std::copy(mesh.points.begin(), mesh.points.end(), coordinates->GetPointer(0));
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(coordinates);
  auto offsets = vtkSmartPointer<vtkTypeInt64Array>::New();
  // One offset more than triangles closes the last cell: two triangles give 0, 3, 6, and an empty
  // mesh a single 0.
  offsets->SetNumberOfTuples(static_cast<vtkIdType>(mesh.Triangle_Count()) + 1);
  for (vtkIdType i = 0; i < offsets->GetNumberOfTuples(); ++i) offsets->SetValue(i, 3 * i);
  auto connectivity = vtkSmartPointer<vtkTypeInt64Array>::New();
  connectivity->SetNumberOfTuples(static_cast<vtkIdType>(mesh.triangles.size()));
  // Widens the 32-bit indices to the 64-bit type of the offsets, as the cell array takes both in
  // one width.
  std::copy(mesh.triangles.begin(), mesh.triangles.end(), connectivity->GetPointer(0));
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(offsets, connectivity);
  auto poly = vtkSmartPointer<vtkPolyData>::New();
  poly->SetPoints(points);
  poly->SetPolys(cells);
  return poly;
}

}  // namespace orvex
