// Intersecting triangle pairs: the exact pair test on cases made to be hard
// (touching, coplanar, shared edges and vertices, one float step apart),
// the finder's grid and fan shortcuts against every pair tried, and both
// against an independent exact checker.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "mesh/hold_back.h"
#include "mesh/internal/exact_predicates.h"
#include "mesh/intersections.h"
#include "mesh/measure.h"
#include "mesh_fixtures.h"
#include "self_intersections.h"

namespace orvex::test {
namespace {

// Every intersecting pair, by trying them all.
std::vector<Triangle_Pair> Brute_Force(const Mesh& mesh) {
  std::vector<Triangle_Pair> pairs;
  const int32_t n = static_cast<int32_t>(mesh.Triangle_Count());
  for (int32_t s = 0; s < n; ++s) {
    for (int32_t t = s + 1; t < n; ++t) {
      if (Triangles_Intersect(mesh, s, t)) pairs.push_back({s, t});
    }
  }
  return pairs;
}

TEST(Intersections, PairTestOnTouchingCoplanarAndSharedCases) {
  // Triangle 0 is (0,0,0) (4,0,0) (0,4,0) unless the case gives its own
  // points; triangle 1 uses the indices given, 3 and up for its own points.
  const float up = std::nextafter(0.0f, 1.0f);
  struct Case {
    const char* name;
    std::vector<float> more;  // points 3, 4, 5, ...
    std::vector<int32_t> second;
    bool meet;
  };
  const Case cases[] = {
      {"apart", {0, 0, 1, 4, 0, 1, 0, 4, 1}, {3, 4, 5}, false},
      {"piercing", {1, 1, -1, 2, 1, 1, 1, 2, 1}, {3, 4, 5}, true},
      {"vertex on the face", {1, 1, 0, 2, 1, 3, 1, 2, 3}, {3, 4, 5}, true},
      {"vertex one float step above", {1, 1, up, 2, 1, 3, 1, 2, 3}, {3, 4, 5}, false},
      {"edge through an edge", {3, 3, -1, 1, 1, 1, 5, 5, 5}, {3, 4, 5}, true},
      {"coplanar, overlapping", {1, 1, 0, 5, 1, 0, 1, 5, 0}, {3, 4, 5}, true},
      {"coplanar, apart", {3, 3, 0, 6, 3, 0, 3, 6, 0}, {3, 4, 5}, false},
      {"coplanar, along part of an edge", {1, 0, 0, 3, 0, 0, 2, -2, 0}, {3, 4, 5}, true},
      {"shared edge, bent", {2, -2, 1}, {1, 0, 3}, false},
      {"shared edge, flat", {2, -2, 0}, {1, 0, 3}, false},
      {"shared edge, folded over", {2, 2, 0}, {1, 0, 3}, true},
      {"shared edge, folded, running the same way", {1, 3, 0}, {0, 1, 3}, true},
      {"shared vertex, apart", {-4, 0, 1, 0, -4, 1}, {0, 3, 4}, false},
      {"shared vertex, far edge piercing", {2, 1, -1, 1, 2, 1}, {0, 3, 4}, true},
      {"shared vertex, coplanar, inside", {3, 1, 0, 1, 3, 0}, {0, 3, 4}, true},
      {"shared vertex, coplanar, apart", {-3, -1, 0, -1, -3, 0}, {0, 3, 4}, false},
      {"shared vertex, coplanar, along an edge", {2, 0, 0, 2, -2, 0}, {0, 3, 4}, true},
      {"the same three vertices", {}, {0, 2, 1}, true},
      {"another vertex at the same point", {4, 0, 0, 5, 1, 1, 5, -1, 1}, {3, 4, 5}, true},
      {"zero area", {1, 1, -1, 2, 2, 0, 3, 3, 1}, {3, 4, 5}, false},
  };
  for (const Case& c : cases) {
    for (float offset : {0.0f, 300.0f}) {  // small and large coordinates
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      std::vector<float> points = {0, 0, 0, 4, 0, 0, 0, 4, 0};
      points.insert(points.end(), c.more.begin(), c.more.end());
      if (offset != 0) {
        // The step above the face is one float step at the new place.
        for (float& p : points) p = p == up ? std::nextafter(offset, 1e9f) : p + offset;
      }
      std::vector<int32_t> triangles = {0, 1, 2};
      triangles.insert(triangles.end(), c.second.begin(), c.second.end());
      const Mesh mesh = Built(points, triangles);
      EXPECT_EQ(Triangles_Intersect(mesh, 0, 1), c.meet);
      EXPECT_EQ(Triangles_Intersect(mesh, 1, 0), c.meet);
      if (Independent_Checker_Available()) {
        EXPECT_EQ(Independent_Pair_Test(mesh, 0, 1), c.meet);
      }
    }
  }
}

TEST(Intersections, OrientationIsExactWhereRoundingCannotDecide) {
  // Points far from the plane's own corners, just above, on and below it:
  // the differences (1 - 2^60) are not exact in double and span too many
  // bits for integers, so neither the rounded value nor the integer path
  // can decide, and the expansions must.
  const float far = std::ldexp(1.0f, 60), tiny = std::ldexp(1.0f, -60);
  const float a[3] = {1, 0, 0}, b[3] = {0, 1, 0}, c[3] = {1, 1, 0};
  for (const auto& [z, sign] : {std::pair<float, int>{tiny, -1}, {0.0f, 0}, {-tiny, 1}}) {
    const float d[3] = {far, far, z};
    // a, b, c turn clockwise seen from above: their normal points down.
    EXPECT_EQ(exact::Orient3d(a, b, c, d), sign) << z;
    EXPECT_EQ(exact::Orient3d(b, a, c, d), -sign) << z;
  }
  // The same in the plane: a point on the line through a near and a far
  // one (slope 1 + 2^-23), and a float step above and below it (axis 2
  // projects onto x, y).
  const float step = std::ldexp(1.0f, -23);
  const float p[3] = {0, 0, 0}, q[3] = {far, far + far * step, 0};
  for (const auto& [off, sign] : {std::pair<float, int>{0, 0}, {1, 1}, {-1, -1}}) {
    const float r[3] = {1, 1 + step + off * 2 * step, 0};
    EXPECT_EQ(exact::Orient2d(p, q, r, 2), sign) << off;
  }
}

// Random triangles on the points of a small integer lattice: most pairs
// share vertices, lie in one plane or touch.
Mesh Lattice_Soup(unsigned seed, int triangles) {
  std::mt19937 random(seed);
  Mesh mesh;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 3; ++k) mesh.points.push_back(static_cast<float>(random() % 7));
  }
  while (static_cast<int>(mesh.Triangle_Count()) < triangles) {
    const int32_t a = random() % 40, b = random() % 40, c = random() % 40;
    if (a == b || b == c || c == a) continue;
    mesh.triangles.insert(mesh.triangles.end(), {a, b, c});
  }
  return mesh;
}

// A closed surface with vertices pushed off it: smooth fans where little
// moved, folds and sheets through each other where much did.
Mesh Dented(const Mesh& surface, unsigned seed, double share, double reach) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1), push(-reach, reach);
  Mesh mesh = surface;
  for (size_t v = 0; v < mesh.Vertex_Count(); ++v) {
    if (unit(random) >= share) continue;
    for (int k = 0; k < 3; ++k) mesh.points[3 * v + k] += static_cast<float>(push(random));
  }
  return mesh;
}

std::vector<Mesh> Test_Meshes() {
  std::vector<Mesh> meshes;
  for (unsigned seed = 1; seed <= 4; ++seed) meshes.push_back(Lattice_Soup(seed, 150));
  const Mesh ball = Shape(Ball(0.2, 0.1, -0.3, 4.3), 6, 0.9);
  // Two plates a voxel apart, pushed into each other.
  const Mesh plates = Shape(
      Union(Box_Field(0, 0, -1.2, 3, 3, 0.7), Box_Field(0, 0, 1.2, 3, 3, 0.7)), 5, 0.6);
  meshes.push_back(ball);
  for (unsigned seed = 1; seed <= 3; ++seed) {
    meshes.push_back(Dented(ball, seed, 0.05, 1.5));
    meshes.push_back(Dented(plates, seed, 0.2, 0.9));
  }
  return meshes;
}

TEST(Intersections, FinderFindsEveryPairThatBruteForceFinds) {
  int with_pairs = 0;
  for (const Mesh& mesh : Test_Meshes()) {
    SCOPED_TRACE(mesh.Triangle_Count());
    const std::vector<Triangle_Pair> expected = Brute_Force(mesh);
    EXPECT_EQ(Find_Intersections(mesh), expected);
    with_pairs += !expected.empty();
    // Only the pairs of some triangles: those with a changed one.
    std::vector<char> changed(mesh.Triangle_Count(), 0);
    for (size_t t = 0; t < changed.size(); t += 3) changed[t] = 1;
    std::vector<Triangle_Pair> some;
    for (const Triangle_Pair& pair : expected) {
      if (changed[pair.first] || changed[pair.second]) some.push_back(pair);
    }
    const Topology topology = Build_Topology(mesh);
    EXPECT_EQ(Intersection_Finder(mesh, topology).Find(mesh, changed.data()), some);
    // The out lists alone serve as well.
    Topology out_lists;
    Sort_Half_Edges(mesh, out_lists);
    EXPECT_EQ(Intersection_Finder(mesh, out_lists).Find(mesh), expected);
  }
  EXPECT_GT(with_pairs, 6);
}

// Holding back a move from a surface that already passed through itself:
// what it reports as left is what a search of the whole surface finds.
TEST(Intersections, HoldingBackReportsWhatIsLeft) {
  const Mesh ball = Shape(Ball(0.2, 0.1, -0.3, 4.3), 6, 0.9);
  int64_t left = 0;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const Mesh before = Dented(ball, seed, 0.05, 1.5);
    Mesh moved = Dented(before, seed + 10, 0.3, 1.0);
    Topology out_lists;
    Sort_Half_Edges(moved, out_lists);
    const Hold_Back_Result held = Hold_Back(moved, out_lists, before.points);
    EXPECT_EQ(held.pairs_left, static_cast<int64_t>(Find_Intersections(moved).size()));
    int64_t zero_area = 0;
    for (int32_t t = 0; t < static_cast<int32_t>(moved.Triangle_Count()); ++t) {
      zero_area += Zero_Area(moved, t);
    }
    EXPECT_EQ(held.zero_area_left, zero_area);
    EXPECT_GT(held.vertices, 0);
    left += held.pairs_left;
  }
  EXPECT_GT(left, 0);
}

// Whether a vertex lies inside a 2-manifold, told from the out lists alone,
// is what the partners tell: on soups, folds, touching solids, triangles
// twice or turned, and repeated corners.
TEST(Intersections, InteriorVerticesFromTheOutListsAlone) {
  std::vector<Mesh> meshes = Test_Meshes();
  Mesh octahedra;
  Add_Octahedron(octahedra, 0, 0, 0, 1);
  Add_Octahedron(octahedra, 2, 0, 0, 1);
  for (size_t i = 24; i < octahedra.triangles.size(); ++i) {
    if (octahedra.triangles[i] == 7) octahedra.triangles[i] = 0;  // touching at a vertex
  }
  meshes.push_back(octahedra);
  Mesh twice = octahedra;
  twice.triangles.insert(twice.triangles.end(), twice.triangles.begin(),
                         twice.triangles.begin() + 3);
  meshes.push_back(twice);
  Mesh turned = octahedra;
  std::swap(turned.triangles[0], turned.triangles[1]);
  meshes.push_back(turned);
  Mesh repeated = octahedra;
  repeated.triangles[1] = repeated.triangles[0];
  meshes.push_back(repeated);
  int64_t interior = 0, other = 0;
  for (const Mesh& mesh : meshes) {
    SCOPED_TRACE(mesh.Triangle_Count());
    const Topology topology = Build_Topology(mesh);
    Topology out_lists;
    Sort_Half_Edges(mesh, out_lists);
    for (int32_t v = 0; v < static_cast<int32_t>(mesh.Vertex_Count()); ++v) {
      const bool expected = Interior_Vertex(topology, v);
      EXPECT_EQ(Interior_Vertex(mesh, out_lists, v), expected) << "vertex " << v;
      (expected ? interior : other) += 1;
    }
  }
  EXPECT_GT(interior, 100);
  EXPECT_GT(other, 100);
}

TEST(Intersections, FinderServesEveryPointBetweenItsTwo) {
  // Filed under the boxes of two positions, it finds the pairs of any blend.
  const Mesh ball = Shape(Ball(0, 0, 0, 4.3), 6, 0.9);
  const Mesh dented = Dented(ball, 7, 0.1, 2.0);
  const Topology topology = Build_Topology(ball);
  const Intersection_Finder finder(ball, topology, dented.points.data());
  for (double f : {0.0, 0.3, 0.5, 1.0}) {
    SCOPED_TRACE(f);
    Mesh blend = ball;
    for (size_t i = 0; i < blend.points.size(); ++i) {
      blend.points[i] = static_cast<float>(ball.points[i] + f * (double{dented.points[i]} - ball.points[i]));
    }
    EXPECT_EQ(finder.Find(blend), Brute_Force(blend));
  }
}

TEST(Intersections, AgreesWithAnIndependentChecker) {
  if (!Independent_Checker_Available()) GTEST_SKIP() << "built without CGAL";
  for (const Mesh& mesh : Test_Meshes()) {
    SCOPED_TRACE(mesh.Triangle_Count());
    if (Measure(mesh).closed) {
      EXPECT_EQ(static_cast<int64_t>(Find_Intersections(mesh).size()),
                Independent_Intersection_Count(mesh));
      continue;
    }
    // A soup, which the checker's mesh cannot hold: pair by pair.
    const int32_t n = static_cast<int32_t>(mesh.Triangle_Count());
    for (int32_t s = 0; s < n; ++s) {
      for (int32_t t = s + 1; t < n; ++t) {
        ASSERT_EQ(Triangles_Intersect(mesh, s, t), Independent_Pair_Test(mesh, s, t))
            << s << " " << t;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::test
