// Measures of meshes: closedness, manifoldness, solids and volume, over
// families of shapes and of hand-made defects.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "mesh/measure.h"
#include "mesh_fixtures.h"

namespace orvex::test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// One surface to extract and what its measures must be. `half` and `step` go to the sampling grid
// as its half-width and spacing. `components` counts solids, not closed surfaces: the hollow shell
// has an outer and an inner surface and still counts as 1.
struct Shape_Case {
  const char* name;
  Field field;
  double half, step;
  int64_t components;
  double volume;  // analytic
};

// The volumes and counts hold only while cavities stay inside their shells and separate balls do
// not fuse on the grid. In "three apart" the nearest two balls end at x = 2.2 and begin at x =
// 3.7, a gap of 1.5 at a step of 0.6.
std::vector<Shape_Case> Shapes() {
  const double ball = 4.0 / 3 * kPi;
  return {
      {"ball", Ball(0.2, 0.1, -0.3, 7.3), 10, 1, 1, ball * 7.3 * 7.3 * 7.3},
      {"small ball, fine grid", Ball(0, 0, 0, 2.1), 4, 0.25, 1, ball * 2.1 * 2.1 * 2.1},
      {"torus", Torus(8.1, 2.7), 13, 0.7, 1, 2 * kPi * kPi * 8.1 * 2.7 * 2.7},
      {"hollow shell", Minus(Ball(0, 0, 0, 9.2), Ball(0.5, 0, 0, 6.1)), 12, 0.8, 1,
       ball * (9.2 * 9.2 * 9.2 - 6.1 * 6.1 * 6.1)},
      {"ball in the cavity of a shell",
       Union(Minus(Ball(0, 0, 0, 9.2), Ball(0, 0, 0, 6.1)), Ball(0.3, 0, 0, 3.3)), 12,
       0.8, 2, ball * (9.2 * 9.2 * 9.2 - 6.1 * 6.1 * 6.1 + 3.3 * 3.3 * 3.3)},
      {"three apart", Union(Ball(-9, 0, 0, 3.1), Union(Ball(0, 0, 0, 2.2), Ball(8, 0, 0, 4.3))),
       15, 0.6, 3, ball * (3.1 * 3.1 * 3.1 + 2.2 * 2.2 * 2.2 + 4.3 * 4.3 * 4.3)},
  };
}

TEST(Mesh_Measure, ExtractedShapesAreClosedManifoldsOfTheirVolume) {
  for (const Shape_Case& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const Mesh mesh = Shape(shape.field, shape.half, shape.step);
    const Mesh_Measures m = Measure(mesh);
    EXPECT_EQ(m.reason, "");
    EXPECT_TRUE(m.closed);
    // None of the counts can be negative, so a zero sum means that each of them is zero.
    EXPECT_EQ(m.boundary_edges + m.nonmanifold_edges + m.nonmanifold_vertices +
                  m.zero_area_triangles, 0);
    EXPECT_EQ(m.components, shape.components);
    // Flat triangles only approximate a curved surface, so the tolerance is relative: the ball of
    // radius 7.3 has a volume of about 1629.5 and may be off by about 49.
    EXPECT_NEAR(m.volume_mm3, shape.volume, 0.03 * shape.volume);
    EXPECT_EQ(m.triangles, static_cast<int64_t>(mesh.Triangle_Count()));
    EXPECT_GT(m.area_mm2, 0);
    EXPECT_LT(m.bounds[0], m.bounds[1]);
  }
}

// Whether the toolkit's case tables give 2-manifold surfaces on any field
// when no sample equals the value (as with integer CT values and a value
// half-way between): random fields, zero on the image's faces so every
// surface closes.
TEST(Mesh_Measure, ToolkitContoursOfRandomFieldsAreManifold) {
  // The fixed seed repeats the same draws on each run; the grids grow from 12 to 27 samples a
  // side.
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    const int n = 12 + 3 * round;
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(n, n, n);
    image->AllocateScalars(VTK_DOUBLE, 1);
    double* s = static_cast<double*>(image->GetScalarPointer());
    std::uniform_int_distribution<int> value(0, 999);
    for (int k = 0; k < n; ++k) {
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          const bool face = i == 0 || j == 0 || k == 0 || i == n - 1 || j == n - 1 ||
                            k == n - 1;
          *s++ = face ? 0 : value(random);
        }
      }
    }
    for (bool cubes : {false, true}) {
      SCOPED_TRACE(std::string(cubes ? "marching cubes " : "flying edges ") +
                   std::to_string(n));
      // Inner samples run from 0 to 999, so about half fall on each side of 499.5 and neighbouring
      // cells meet in many different sign patterns.
      const Mesh_Measures m = Measure(Contour(image, 499.5, cubes));
      EXPECT_EQ(m.reason, "");
      // Noise must break up into several solids; one or none would mean that the field hardly
      // exercised the case tables.
      EXPECT_GT(m.components, 1);
    }
  }
}

struct Defect_Case {
  const char* name;
  std::function<void(Mesh&)> make;
  // Expected counts; -1: not checked.
  int64_t boundary, nonmanifold_edges, nonmanifold_vertices, zero_area, components;
  const char* reason;
};

TEST(Mesh_Measure, DefectsAreCountedAndNamed) {
  // Each case edits a fresh octahedron of 8 triangles on 6 shared vertices. Turning {0, 2, 4} into
  // {2, 0, 4} makes its three edges run the same way as in the neighbours, so all three count as
  // non-manifold and the triangle is expected as a component of its own, 2 in all.
  const std::vector<Defect_Case> cases = {
      {"one triangle gone", [](Mesh& m) { m.triangles.resize(m.triangles.size() - 3); },
       3, 0, 0, 0, 1, "3 boundary edges"},
      {"one triangle turned", [](Mesh& m) { std::swap(m.triangles[0], m.triangles[1]); },
       0, 3, 3, 0, 2, "3 non-manifold edges, 3 non-manifold vertices"},
      {"one triangle twice",
       [](Mesh& m) { m.triangles.insert(m.triangles.end(), m.triangles.begin(), m.triangles.begin() + 3); },
       0, 3, 3, 0, 3, "3 non-manifold edges, 3 non-manifold vertices"},
      {"a repeated corner", [](Mesh& m) { m.triangles[1] = m.triangles[0]; }, -1, -1, -1, 1,
       -1, nullptr},
      {"touching at a vertex",
       [](Mesh& m) {
         // The second one's (1, 0, 0) is the first one's vertex 0.
         Add_Octahedron(m, 2, 0, 0, 1);
         // The first octahedron fills indices 0 to 23, and the second one's vertices are 6 to 11.
         // Its vertex 7 is the one at x - radius = 2 - 1 = 1, so renaming 7 to 0 joins the two at
         // a single vertex and at no edge.
         for (size_t i = 24; i < m.triangles.size(); ++i) {
           if (m.triangles[i] == 7) m.triangles[i] = 0;
         }
       },
       0, 0, 1, 0, 2, "1 non-manifold vertex"},
      {"inside out",
       [](Mesh& m) {
         // With all triangles turned together, neighbours still agree on their shared edges, so
         // every defect count stays 0 and only the orientation is left to report.
         for (size_t t = 0; t < m.Triangle_Count(); ++t) std::swap(m.triangles[3 * t], m.triangles[3 * t + 1]);
       },
       0, 0, 0, 0, 1, "normals point inwards"},
  };
  for (const Defect_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh;
    Add_Octahedron(mesh, 0, 0, 0, 1);
    c.make(mesh);
    const Mesh_Measures m = Measure(mesh);
    const std::pair<int64_t, int64_t> counts[] = {
        {m.boundary_edges, c.boundary}, {m.nonmanifold_edges, c.nonmanifold_edges},
        {m.nonmanifold_vertices, c.nonmanifold_vertices},
        {m.zero_area_triangles, c.zero_area}, {m.components, c.components}};
    for (const auto& [measured, expected] : counts) {
      if (expected >= 0) EXPECT_EQ(measured, expected);
    }
    // This also covers the repeated corner, whose exact text is not fixed.
    EXPECT_FALSE(m.reason.empty());
    if (c.reason != nullptr) {
      EXPECT_EQ(m.reason, c.reason);
    }
  }
}

TEST(Mesh_Measure, ZeroAreaInFloatIsExact) {
  // Three points on a line only in float: in double they would not be.
  const float a = 1.0f, b = std::nextafter(1.0f, 2.0f);
  Mesh flat = Built({0, 0, 0, a, a, a, 2 * a, 2 * a, 2 * a}, {0, 1, 2});
  EXPECT_TRUE(Zero_Area(flat, 0));
  // 2 * b is 2 + 2^-22, one float step above 2. The cross product of the two edges is then (2^-22,
  // -2^-22, 0): tiny but not zero, so a test with a tolerance would fail here.
  Mesh thin = Built({0, 0, 0, a, a, a, 2 * a, 2 * a, 2 * b}, {0, 1, 2});
  EXPECT_FALSE(Zero_Area(thin, 0));
}

// An empty mesh has no defects to count, yet it must give a reason, or it would look like a sound
// one.
TEST(Mesh_Measure, EmptyMesh) {
  const Mesh_Measures m = Measure(Mesh());
  EXPECT_EQ(m.triangles, 0);
  EXPECT_EQ(m.components, 0);
  EXPECT_EQ(m.reason, "no triangles");
}

}  // namespace
}  // namespace orvex::test
