/*
 * Decides with CGAL's exact predicates whether two mesh triangles intersect and how many pairs do,
 * or gives fixed answers when ORVEX_TEST_CGAL is not defined. The pair test needs only corner
 * indices and coordinates, while the count first builds a CGAL surface, which can refuse the mesh.
 * Ask for availability first: without CGAL, the pair test's false looks like a real "no".
 */
#include "self_intersections.h"

#ifdef ORVEX_TEST_CGAL

#include <iterator>
#include <utility>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

namespace orvex::test {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using Surface = CGAL::Surface_mesh<Point>;

Point Point_Of(const Mesh& mesh, int32_t v) {
  const float* p = &mesh.points[3 * static_cast<size_t>(v)];
  return Point(p[0], p[1], p[2]);
}

}  // namespace

bool Independent_Checker_Available() { return true; }

bool Independent_Pair_Test(const Mesh& mesh, int32_t s, int32_t t) {
  const int32_t* a = &mesh.triangles[3 * static_cast<size_t>(s)];
  const int32_t* b = &mesh.triangles[3 * static_cast<size_t>(t)];
  Point p[3], q[3];
  for (int k = 0; k < 3; ++k) p[k] = Point_Of(mesh, a[k]), q[k] = Point_Of(mesh, b[k]);
  // A triangle without area has no plane for the tests below, so its pairs count as not meeting.
  if (CGAL::collinear(p[0], p[1], p[2]) || CGAL::collinear(q[0], q[1], q[2])) return false;
  // Corners match by index, not position: coincident points with different indices are not shared.
  std::vector<std::pair<int, int>> shared;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (a[i] == b[j]) shared.emplace_back(i, j);
    }
  }
  const Kernel::Triangle_3 first(p[0], p[1], p[2]), second(q[0], q[1], q[2]);
  switch (shared.size()) {
    case 0:
      return CGAL::do_intersect(first, second);
    case 1: {
      const auto [i, j] = shared[0];
      // The triangles always touch at the shared corner, so only the edge opposite it is tested,
      // each way; for j = 0 that is q[1]-q[2].
      return CGAL::do_intersect(first, Kernel::Segment_3(q[(j + 1) % 3], q[(j + 2) % 3])) ||
             CGAL::do_intersect(second, Kernel::Segment_3(p[(i + 1) % 3], p[(i + 2) % 3]));
    }
    case 2: {
      const Point& u = p[shared[0].first];
      const Point& v = p[shared[1].first];
      // Corner numbers sum to 3, so shared corners 0 and 2 leave 1.
      const Point& w1 = p[3 - shared[0].first - shared[1].first];
      const Point& w2 = q[3 - shared[0].second - shared[1].second];
      // Across a common edge, triangles overlap only when coplanar with both third corners on the
      // same side.
      return CGAL::coplanar(u, v, w1, w2) &&
             CGAL::coplanar_orientation(u, v, w1, w2) == CGAL::POSITIVE;
    }
    // All three corners shared, as when s equals t.
    default:
      return true;
  }
}

int64_t Independent_Intersection_Count(const Mesh& mesh) {
  Surface surface;
  std::vector<Surface::Vertex_index> vertex;
  for (size_t v = 0; v < mesh.Vertex_Count(); ++v) {
    vertex.push_back(surface.add_vertex(Point_Of(mesh, static_cast<int32_t>(v))));
  }
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    const int32_t* c = &mesh.triangles[3 * t];
    // CGAL returns the null face when adding this one would break the manifold.
    if (surface.add_face(vertex[c[0]], vertex[c[1]], vertex[c[2]]) == Surface::null_face()) {
      return -1;
    }
  }
  std::vector<std::pair<Surface::Face_index, Surface::Face_index>> pairs;
  CGAL::Polygon_mesh_processing::self_intersections(surface, std::back_inserter(pairs));
  return static_cast<int64_t>(pairs.size());
}

}  // namespace orvex::test

#else

namespace orvex::test {

bool Independent_Checker_Available() { return false; }
bool Independent_Pair_Test(const Mesh&, int32_t, int32_t) { return false; }
int64_t Independent_Intersection_Count(const Mesh&) { return -1; }

}  // namespace orvex::test

#endif
