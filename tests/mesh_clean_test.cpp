// The clean-up stages: islands, smoothing, decimation and the measured
// error, as properties over families of shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <vtkSMPTools.h>

#include "mesh/clean.h"
#include "mesh/decimate.h"
#include "mesh/distance.h"
#include "mesh/measure.h"
#include "mesh/smooth.h"
#include "mesh/solids.h"
#include "mesh_fixtures.h"
#include "phantom/phantom.h"
#include "reference/cleanup_pipeline.h"
#include "support.h"

namespace orvex::test {
namespace {

// Gives the exact volumes of balls, 4/3 pi r^3, that the contoured meshes are held against.
constexpr double kPi = 3.14159265358979323846;

// A test shape with the grid it is contoured on. The three values go to Shape together, so half
// has to exceed the reach of the field: the torus reaches 8.1 + 2.7 = 10.8 on a grid of 13.
// Tolerances in the tests scale with step.
struct Named_Shape {
  const char* name;
  Field field;
  double half, step;
};

// The shapes differ in topology, not just in form: a plain ball, one with a hole through it, one
// with an inner wall, one of three separate bodies and one of overlapping or neighbouring parts. A
// property tested over the family therefore has to hold for genus, cavities and several
// components.
std::vector<Named_Shape> Family() {
  return {
      {"ball", Ball(0.2, 0.1, -0.3, 7.3), 10, 1},
      {"torus", Torus(8.1, 2.7), 13, 0.7},
      {"hollow shell", Minus(Ball(0, 0, 0, 9.2), Ball(0.5, 0, 0, 6.1)), 12, 0.8},
      {"three apart",
       Union(Ball(-9, 0, 0, 3.1), Union(Ball(0, 0, 0, 2.2), Ball(8, 0, 0, 4.3))), 15, 0.6},
      {"blobs",
       Union(Torus(6, 1.5), Union(Ball(0, 0, 2.5, 3.2), Ball(5, 5, -1, 2.4))), 11, 0.5},
  };
}

// Distance from p to triangle abc, written independently of the library's:
// the plane's foot when it falls inside, else the nearest of the three
// edges (clamped projections).
double Point_Triangle(const double p[3], const double a[3], const double b[3],
                      const double c[3]) {
  const auto sub = [](const double* x, const double* y, double* r) {
    for (int k = 0; k < 3; ++k) r[k] = x[k] - y[k];
  };
  const auto dot = [](const double* x, const double* y) {
    return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
  };
  double ab[3], ac[3], ap[3];
  sub(b, a, ab);
  sub(c, a, ac);
  sub(p, a, ap);
  // Barycentric coordinates of the foot of p in the plane.
  const double d00 = dot(ab, ab), d01 = dot(ab, ac), d11 = dot(ac, ac);
  // Solves the 2x2 system for ap = v ab + w ac in the least-squares sense. With a = (0,0,0), b =
  // (4,0,0), c = (0,3,0) and p = (1,1,2): d00 = 16, d01 = 0, d11 = 9, d20 = 4, d21 = 3, det = 144,
  // so v = 0.25 and w = 1/3. The foot is inside, and what remains of ap is (0,0,2), a distance of
  // 2.
  const double d20 = dot(ap, ab), d21 = dot(ap, ac);
  const double det = d00 * d11 - d01 * d01;
  // The determinant is zero when the edges are parallel or one has no length. Such a triangle has
  // no usable plane, so it goes straight to the edges instead of dividing by zero.
  if (det > 0) {
    const double v = (d11 * d20 - d01 * d21) / det;
    const double w = (d00 * d21 - d01 * d20) / det;
    // All three conditions are needed: v and w alone bound two sides, and v + w <= 1 bounds the
    // side from b to c.
    if (v >= 0 && w >= 0 && v + w <= 1) {
      double r[3];
      for (int k = 0; k < 3; ++k) r[k] = ap[k] - v * ab[k] - w * ac[k];
      return std::sqrt(dot(r, r));
    }
  }
  double best = std::numeric_limits<double>::infinity();
  const double* corners[3] = {a, b, c};
  for (int e = 0; e < 3; ++e) {
    const double* s = corners[e];
    // The modulo closes the ring, so the third edge runs from c back to a.
    const double* t = corners[(e + 1) % 3];
    double st[3], sp[3];
    sub(t, s, st);
    sub(p, s, sp);
    const double length = dot(st, st);
    // The clamp turns a projection beyond either end into the distance to that corner. An edge of
    // no length has no direction, and u = 0 makes it count as the point s.
    const double u = length > 0 ? std::clamp(dot(sp, st) / length, 0.0, 1.0) : 0;
    double r[3];
    for (int k = 0; k < 3; ++k) r[k] = sp[k] - u * st[k];
    best = std::min(best, std::sqrt(dot(r, r)));
  }
  return best;
}

// The distance from a point to the nearest triangle, by trying them all.
double Brute_Distance(const float p[3], const Mesh& mesh) {
  // Widened to double so that the reference figure carries far less rounding than the float
  // coordinates it starts from.
  const double q[3] = {p[0], p[1], p[2]};
  // Stays infinite for a mesh without triangles, so a comparison against it fails visibly instead
  // of passing as a distance of zero.
  double best = std::numeric_limits<double>::infinity();
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    double c[3][3];
    for (int k = 0; k < 3; ++k) {
      // The index is widened before it is multiplied by 3: in 32 bits the product would overflow
      // for vertex numbers above about 715 million.
      for (int i = 0; i < 3; ++i) c[k][i] = mesh.points[3 * size_t(mesh.triangles[3 * t + k]) + i];
    }
    best = std::min(best, Point_Triangle(q, c[0], c[1], c[2]));
  }
  return best;
}

// Random points on the triangles of `mesh`.
std::vector<float> Random_Points(const Mesh& mesh, int count, unsigned seed) {
  // A fixed seed gives the same points on each run, so a failure can be repeated.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<float> points;
  for (int i = 0; i < count; ++i) {
    // The mesh must have at least one triangle, or this is a modulo by zero. Triangles are drawn
    // by number and not by area, so regions of small triangles receive more points than their
    // share of the surface.
    const size_t t = random() % mesh.Triangle_Count();
    double u = unit(random), v = unit(random);
    // Folds the far half of the unit square back onto the triangle, which keeps the spread even
    // without drawing again: u = 0.8, v = 0.5 becomes 0.2, 0.5.
    if (u + v > 1) u = 1 - u, v = 1 - v;
    for (int k = 0; k < 3; ++k) {
      const float a = mesh.points[3 * size_t(mesh.triangles[3 * t]) + k];
      const float b = mesh.points[3 * size_t(mesh.triangles[3 * t + 1]) + k];
      const float c = mesh.points[3 * size_t(mesh.triangles[3 * t + 2]) + k];
      // Rounding to float moves the point slightly off the triangle's plane, so its distance to
      // its own mesh is tiny but not exactly zero.
      points.push_back(static_cast<float>(a + u * (b - a) + v * (c - a)));
    }
  }
  return points;
}

void Expect_Closed_Manifold(const Mesh& mesh) {
  const Mesh_Measures m = Measure(mesh);
  EXPECT_EQ(m.reason, "");
  EXPECT_GT(m.volume_mm3, 0);
}

// ------------------------------------------------------------------ islands

TEST(Mesh_Islands, MinVolumeDropsExactlyTheSmallerSolids) {
  // The volumes grow in this order, about 17, 51, 125 and, for the last ball less its cavity, 245
  // mm3. No two are close, so a threshold between neighbours separates them clearly.
  const double radii[] = {1.6, 2.3, 3.1, 4.2};
  Field field = Ball(-11, 0, 0, radii[0]);
  field = Union(field, Ball(-5, 1, 0, radii[1]));
  field = Union(field, Ball(2, 0, 1, radii[2]));
  field = Union(field, Minus(Ball(11, 0, 0, radii[3]), Ball(11, 0, 0, 2.5)));
  const Mesh whole = Shape(field, 17, 0.4);
  const Solids solids = Find_Solids(whole, Build_Topology(whole));
  std::vector<double> volumes = solids.solid_volume;
  // Four solids from five surfaces: the cavity's wall belongs to the solid around it and does not
  // count as one of its own.
  ASSERT_EQ(volumes.size(), 4u);
  std::sort(volumes.begin(), volumes.end());
  // Thresholds between the volumes, and at each one exactly.
  for (size_t i = 0; i <= volumes.size(); ++i) {
    // For i from 1 to 3 the pair is the midpoint below volume i and volume i itself, and both drop
    // i solids: with volumes near 17 and 51, the thresholds 34 and 51 each drop just the first. At
    // i = 0 nothing is dropped; at i = 4 the thresholds are two and three times the largest, and
    // nothing is left.
    for (double threshold : {i == 0 ? volumes[0] / 2 : (i < volumes.size() ? (volumes[i - 1] + volumes[i]) / 2 : volumes.back() * 2),
                             i < volumes.size() ? volumes[i] : volumes.back() * 3}) {
      SCOPED_TRACE(threshold);
      Mesh mesh = whole;
      Clean_Options options;
      options.min_volume_mm3 = threshold;
      // The empty last argument means that no progress callback is given.
      const Clean_Result result = Clean_Mesh(mesh, options, {});
      // The comparison is strict, as the minimum is inclusive: a solid whose volume equals the
      // threshold stays.
      const int64_t smaller = std::count_if(volumes.begin(), volumes.end(),
                                            [&](double v) { return v < threshold; });
      EXPECT_EQ(result.components_removed, smaller);
      if (smaller == 4) {
        EXPECT_EQ(result.status, Clean_Status::kEmpty);
        EXPECT_EQ(mesh.Triangle_Count(), 0u);
        EXPECT_FALSE(result.message.empty());
        continue;
      }
      EXPECT_EQ(result.status, Clean_Status::kDone);
      const Mesh_Measures m = Measure(mesh);
      EXPECT_EQ(m.components, 4 - smaller);
      double kept = 0;
      for (double v : volumes) kept += v >= threshold ? v : 0;
      // Removal leaves the points of the remaining solids where they were, so the tolerance covers
      // just the rounding of the sums.
      EXPECT_NEAR(m.volume_mm3, kept, 1e-6 * kept);
    }
  }
}

TEST(Mesh_Islands, KeepLargestKeepsAHollowSolidHollow) {
  // The largest by volume is the shell, not the ball beside it that has more
  // volume inside its outer surface than the shell's material.
  const Field shell = Minus(Ball(0, 0, 0, 6), Ball(0, 0, 0, 5));
  const Field ball = Ball(11, 0, 0, 4.8);
  Mesh mesh = Shape(Union(shell, Union(ball, Ball(0.2, 0, 0, 2))), 16, 0.4);
  const double shell_volume = 4.0 / 3 * kPi * (216 - 125);
  const double ball_volume = 4.0 / 3 * kPi * 4.8 * 4.8 * 4.8;
  // The ball holds about 463 mm3 and the shell's material about 381, though the shell's outer wall
  // alone encloses 905. Ranking by enclosed volume would keep the shell; ranking by material keeps
  // the ball.
  ASSERT_GT(ball_volume, shell_volume);
  Clean_Options options;
  options.keep_largest = true;
  const Clean_Result result = Clean_Mesh(mesh, options, {});
  // The two are the shell, counted once with both its walls, and the small ball floating in its
  // cavity.
  EXPECT_EQ(result.components_removed, 2);
  const Mesh_Measures m = Measure(mesh);
  EXPECT_EQ(m.components, 1);
  EXPECT_NEAR(m.volume_mm3, ball_volume, 0.03 * ball_volume);

  // Without the ball, the shell stays with both its walls.
  Mesh hollow = Shape(Union(shell, Ball(11, 0, 0, 1.5)), 16, 0.4);
  Clean_Mesh(hollow, options, {});
  const Mesh_Measures h = Measure(hollow);
  EXPECT_EQ(h.components, 1);
  // Had the inner wall been dropped as an island, the volume would be about 905 instead of 381,
  // far outside the tolerance.
  EXPECT_NEAR(h.volume_mm3, shell_volume, 0.05 * shell_volume);
}

TEST(Mesh_Islands, BodiesTouchingAtAPointAreTwo) {
  Mesh mesh;
  Add_Octahedron(mesh, 0, 0, 0, 1);
  Add_Octahedron(mesh, 2.5f, 0, 0, 1.5f);  // its (1, 0, 0) is vertex 0
  // The first octahedron fills 8 triangles, 24 indices, so the second begins at 24. Its corner at
  // x = 2.5 - 1.5 = 1 is vertex 7, which coincides with vertex 0; renumbering makes both bodies
  // use the same vertex while sharing no edge.
  for (size_t i = 24; i < mesh.triangles.size(); ++i) {
    if (mesh.triangles[i] == 7) mesh.triangles[i] = 0;
  }
  // A shared vertex does not join bodies. A search that spread through vertices would find one
  // component here and have nothing to remove.
  EXPECT_EQ(Measure(mesh).components, 2);
  Clean_Options options;
  options.keep_largest = true;
  const Clean_Result result = Clean_Mesh(mesh, options, {});
  EXPECT_EQ(result.components_removed, 1);
  const Mesh_Measures m = Measure(mesh);
  EXPECT_EQ(m.reason, "");
  // An octahedron of radius r holds 4/3 r^3, so this is 4.5 mm3 for the larger body against 1.333
  // for the other. The shared vertex has to survive the removal of the smaller one, as the larger
  // still uses it.
  EXPECT_NEAR(m.volume_mm3, 4.0 / 3 * 1.5 * 1.5 * 1.5, 1e-5);
}

// The centre of a mesh's points.
std::array<double, 3> Centre_Of(const Mesh& mesh) {
  // Averages the stored points whether or not a triangle uses them. It gives the centre of the
  // remaining body just when the points of removed bodies are gone too. The mesh must have at
  // least one vertex, as the sum is divided by their number.
  std::array<double, 3> c{};
  for (size_t i = 0; i < mesh.points.size(); ++i) c[i % 3] += mesh.points[i];
  for (double& v : c) v /= double(mesh.Vertex_Count());
  return c;
}

// Of solids of equal volume as printed, the one reaching lowest in z, then
// in y, then in x is kept, whatever their order in the mesh, and the choice
// says how many were equal.
TEST(Mesh_Islands, OfEqualVolumesTheLowestIsKept) {
  struct Body {
    float x, y, z, radius;
  };
  struct Case {
    const char* what;
    Body a, b;
    // How many solids share the largest printed volume, the kept one included, so 1 means that
    // there was no tie.
    int64_t equal;
    int kept;  // 0: a, 1: b
  };
  const Case cases[] = {
      {"lower in z", {0, 0, 5, 1}, {3, 3, 0, 1}, 2, 1},
      {"as low in z, lower in y", {0, 2, 0, 1}, {5, -1, 0, 1}, 2, 1},
      {"as low in z and y, lower in x", {-4, 0, 0, 1}, {4, 0, 0, 1}, 2, 0},
      // 1.333 and 1.349 mm3 both print as 1.3: the lower one stays.
      {"equal as printed only", {0, 0, 0, 1.004f}, {0, 0, -5, 1}, 2, 1},
      // 1.333 and 1.374 do not: the larger stays wherever it is.
      {"not equal", {0, 0, 5, 1.01f}, {0, 0, 0, 1}, 1, 0},
  };
  for (const Case& c : cases) {
    // Both orders in the mesh must give the same answer, or the choice would rest on the numbering
    // of the triangles.
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (swapped ? ", swapped" : ""));
      Mesh mesh;
      const Body& first = swapped ? c.b : c.a;
      const Body& second = swapped ? c.a : c.b;
      Add_Octahedron(mesh, first.x, first.y, first.z, first.radius);
      Add_Octahedron(mesh, second.x, second.y, second.z, second.radius);
      Add_Octahedron(mesh, 0, 0, -20, 0.5f);  // smaller and lowest: no part in it
      Largest_Choice choice;
      EXPECT_EQ(Remove_Islands(mesh, true, 0, &choice), 2);
      EXPECT_EQ(choice.equal, c.equal);
      const Body& kept = c.kept == 0 ? c.a : c.b;
      // The volume 4/3 r^3 rounded to tenths: radius 1 gives 13.33, then 13, then 1.3; radius 1.01
      // gives 13.74, then 14, then 1.4. The choice reports this rounded figure and not the full
      // one.
      EXPECT_NEAR(choice.volume_mm3, std::round(40.0 / 3 * std::pow(kept.radius, 3)) / 10,
                  1e-9);
      // The centre tells which body was kept: the corners of an octahedron average to its middle,
      // and the two bodies in each case have different centres.
      const std::array<double, 3> centre = Centre_Of(mesh);
      EXPECT_NEAR(centre[0], kept.x, 1e-6);
      EXPECT_NEAR(centre[1], kept.y, 1e-6);
      EXPECT_NEAR(centre[2], kept.z, 1e-6);
    }
  }
}

// The volume of a solid read off the printed figure (0.1 mm3) or off the
// report's full digits keeps it when typed as the minimum; a figure above
// both drops it.
TEST(Mesh_Islands, MinVolumeMeetsThePrintedFigure) {
  // 18896.65 mm3 prints as 18896.7 (above), 19014.02 as 19014.0 (below).
  for (const float radius : {24.2f, 24.25f}) {
    SCOPED_TRACE(radius);
    Mesh solid;
    Add_Octahedron(solid, 10, -20, 30, radius);
    const double exact = Find_Solids(solid, Build_Topology(solid)).solid_volume[0];
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", exact);
    const double printed = std::strtod(text, nullptr);
    // If the printed figure happened to equal the volume, the rounding would not be tested at all.
    ASSERT_NE(printed, exact);
    // The next double above the larger of the two figures, so the limit is tested to the last bit.
    // For 24.2 that is just above the printed 18896.7; for 24.25 it is just above the full volume,
    // which is larger than the printed 19014.0.
    const double above = std::nextafter(std::max(printed, exact), 1e300);
    // For 24.2 the printed minimum lies above the true volume, so a plain comparison with the full
    // digits would drop the solid. It has to be kept, which means that the rounded figure counts
    // as well.
    for (const auto& [minimum, kept] : {std::pair{printed, true}, std::pair{exact, true},
                                        std::pair{above, false}}) {
      SCOPED_TRACE(minimum);
      Mesh mesh = solid;
      EXPECT_EQ(Remove_Islands(mesh, false, minimum), kept ? 0 : 1);
      EXPECT_EQ(mesh.Triangle_Count(), kept ? 8u : 0u);
    }
  }
}

TEST(Mesh_Islands, KeepLargestOnAPhantomWithSeveralBodies) {
  TempDir folder;
  phantom::Options options;
  options.columns = options.rows = 64;
  options.slices = 40;
  options.pixel_spacing = 4;
  options.slice_spacing = 5;
  std::string error;
  ASSERT_TRUE(phantom::Write_Phantom(options, folder.path(), &error)) << error;
  const auto image = reference::Load_Series(folder.path());
  Mesh mesh = Mesh_From_Poly_Data(reference::Padded_Surface(image, 300.5), false);
  const Mesh_Measures before = Measure(mesh);
  ASSERT_EQ(before.reason, "");
  // With fewer bodies the test would say little about choosing among many.
  ASSERT_GT(before.components, 2);
  const Solids solids = Find_Solids(mesh, Build_Topology(mesh));
  // Taken from the mesh before the clean-up, so the kept volume is checked against a figure that
  // does not come from the result itself.
  const double largest =
      *std::max_element(solids.solid_volume.begin(), solids.solid_volume.end());

  Clean_Options clean;
  clean.keep_largest = true;
  const Clean_Result result = Clean_Mesh(mesh, clean, {});
  EXPECT_EQ(result.status, Clean_Status::kDone);
  EXPECT_EQ(result.components_removed, before.components - 1);
  EXPECT_EQ(result.measures.reason, "");
  EXPECT_EQ(result.measures.components, 1);
  EXPECT_NEAR(result.measures.volume_mm3, largest, 1e-6 * largest);
}

// ---------------------------------------------------------------- smoothing

// Mean distance of the vertices from the ball's true surface.
double Off_Sphere(const Mesh& mesh, const double centre[3], double radius) {
  // Uses absolute differences, so that steps outside the sphere do not cancel those inside it. The
  // mesh must not be empty, as the sum is divided by the number of vertices.
  double sum = 0;
  for (size_t v = 0; v < mesh.Vertex_Count(); ++v) {
    double r = 0;
    for (int k = 0; k < 3; ++k) {
      r += (mesh.points[3 * v + k] - centre[k]) * (mesh.points[3 * v + k] - centre[k]);
    }
    sum += std::abs(std::sqrt(r) - radius);
  }
  return sum / double(mesh.Vertex_Count());
}

TEST(Mesh_Smooth, KeepsVolumeAndTopology) {
  for (const Named_Shape& shape : Family()) {
    for (double factor : {0.25, 0.5}) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(factor));
      Mesh mesh = Shape(shape.field, shape.half, shape.step);
      const Mesh_Measures before = Measure(mesh);
      // Smoothing alone moves points and leaves the triangles as they are, so the list must come
      // back identical, order included. That also rules out any change of topology.
      const Large_Vector<int32_t> triangles = mesh.triangles;
      Clean_Options options;
      options.smooth = factor;
      const Clean_Result result = Clean_Mesh(mesh, options, {});
      const Mesh_Measures after = Measure(mesh);
      EXPECT_EQ(mesh.triangles, triangles);
      EXPECT_EQ(after.reason, "");
      EXPECT_EQ(after.components, before.components);
      EXPECT_LE(std::abs(result.volume_change_percent), 1.0);
      // The reported figure is signed and relative to the volume before: 990 mm3 left of 1000
      // gives -1.
      EXPECT_NEAR(result.volume_change_percent,
                  100 * (after.volume_mm3 / before.volume_mm3 - 1), 1e-6);
      // An error of zero would mean that nothing moved, and the other checks would then pass
      // without testing smoothing.
      EXPECT_GT(result.max_error_mm, 0);
      EXPECT_LT(result.max_error_mm, 2 * shape.step);
    }
  }
}

TEST(Large_Vector, ArraysSizedFromEmptyHoldZerosWhereMemoryWasUsedBefore) {
  // The clean-up sizes its counters and flags from empty and counts on
  // zeros, without a fill; below and above the huge-page threshold, and
  // after the same sizes were written and freed.
  for (size_t count : {size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(count);
    // The first round may receive fresh memory that is zero anyway. Later rounds are likely to be
    // handed the block just freed, still full of the -1 written below, which shows whether resize
    // really clears it.
    for (int round = 0; round < 3; ++round) {
      Large_Vector<int32_t> values;
      values.resize(count);
      EXPECT_EQ(std::count(values.begin(), values.end(), 0), static_cast<long>(count));
      std::fill(values.begin(), values.end(), -1);
    }
  }
}

TEST(Mesh_Smooth, BringsAStairSteppedSurfaceNearerTheTrueShape) {
  // A ball as a mask (1 inside, 0 outside) contoured at 0.5: every vertex
  // sits half-way along a grid edge, the surface is all steps.
  const double centre[3] = {0.2, 0.1, -0.3};
  for (double step : {1.0, 0.6}) {
    SCOPED_TRACE(step);
    const Field ball = Ball(centre[0], centre[1], centre[2], 7.3);
    // Fields are negative inside. Reducing the ball to two values discards how far each grid point
    // is from the surface, which is what a contour would otherwise use to place its vertices
    // smoothly.
    const Field mask = [&](double x, double y, double z) {
      return ball(x, y, z) < 0 ? -1.0 : 0.0;
    };
    Mesh mesh = Contour(Sampled(mask, 10, step), 0.5);
    ASSERT_EQ(Measure(mesh).reason, "");
    const double before = Off_Sphere(mesh, centre, 7.3);
    Clean_Options options;
    options.smooth = 0.5;
    const Clean_Result result = Clean_Mesh(mesh, options, {});
    // Both sides use the same sphere, so this measures a gain in accuracy. Smoothing that merely
    // shrank the ball would fail here or at the volume limit below.
    EXPECT_LT(Off_Sphere(mesh, centre, 7.3), 0.5 * before);
    EXPECT_LE(std::abs(result.volume_change_percent), 1.0);
    EXPECT_EQ(result.measures.reason, "");
  }
}

TEST(Mesh_Smooth, OpenSurfaceKeepsItsRim) {
  Mesh mesh = Shape(Ball(0, 0, 0, 7.3), 10, 1);
  // Cut a cap off: every triangle with a corner above z = 5.
  std::vector<char> keep(mesh.Triangle_Count());
  for (size_t t = 0; t < keep.size(); ++t) {
    keep[t] = 1;
    // One corner at or above the cut is enough to drop the triangle, as the flag can go from 1 to
    // 0 but not back.
    for (int k = 0; k < 3; ++k) keep[t] &= mesh.points[3 * size_t(mesh.triangles[3 * t + k]) + 2] < 5;
  }
  Keep_Triangles(mesh, keep);
  const Mesh_Measures before = Measure(mesh);
  // Without a rim the comparisons of boundary edges below would hold trivially.
  ASSERT_GT(before.boundary_edges, 0);
  Mesh smoothed = mesh;
  Clean_Options options;
  options.smooth = 0.5;
  options.decimate = 0.3;
  const Clean_Result result = Clean_Mesh(smoothed, options, {});
  EXPECT_EQ(result.status, Clean_Status::kDone);
  const Mesh_Measures after = Measure(smoothed);
  // The rim keeps its number of edges although the surface is reduced to about a third, so the
  // collapses must come from the interior.
  EXPECT_EQ(after.boundary_edges, before.boundary_edges);
  EXPECT_EQ(after.nonmanifold_edges, 0);
  EXPECT_EQ(after.components, 1);
  EXPECT_EQ(result.measures.boundary_edges, before.boundary_edges);
  // An open surface is not a failure of the run: the status is kDone, and the measures carry the
  // reason it is not a closed solid.
  EXPECT_FALSE(result.measures.reason.empty());
}

// --------------------------------------------------------------- decimation

TEST(Mesh_Decimate, KeepsClosednessAndComponents) {
  for (const Named_Shape& shape : Family()) {
    const Mesh original = Shape(shape.field, shape.half, shape.step);
    const Mesh_Measures before = Measure(original);
    // The last ratio asks for so few triangles that the shape cannot be held, so size and volume
    // are checked from 0.1 upwards. Closedness and the number of components must survive even
    // there.
    for (double ratio : {0.5, 0.1, 0.01}) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(ratio));
      Mesh mesh = original;
      Clean_Options options;
      options.decimate = ratio;
      options.smooth = 0.5;
      const Clean_Result result = Clean_Mesh(mesh, options, {});
      EXPECT_EQ(result.status, Clean_Status::kDone);
      EXPECT_EQ(result.triangles_before, before.triangles);
      const Mesh_Measures after = Measure(mesh);
      EXPECT_EQ(after.reason, "");
      EXPECT_EQ(after.components, before.components);
      EXPECT_LT(after.triangles, before.triangles);
      if (ratio >= 0.1) {
        // A closed surface has an even number of triangles, since three edges per triangle are
        // each shared by two. An odd target can therefore be missed by one: a target of 501 may
        // end at 502.
        EXPECT_LE(after.triangles, std::llround(ratio * before.triangles) + 1);
        EXPECT_NEAR(after.volume_mm3, before.volume_mm3, 0.05 * before.volume_mm3);
      }
      EXPECT_EQ(result.measures.triangles, after.triangles);
    }
  }
}

TEST(Mesh_Decimate, LargeSurfaceIsTheSameOnAnyNumberOfThreads) {
  // Large enough that batches of collapses are shared out among regions;
  // several bodies, one hollow, so region borders cut through all kinds.
  const Field field = Union(Minus(Ball(-4, 0, 0, 7.2), Ball(-4, 0.5, 0, 4.1)),
                            Union(Torus(6.5, 2.1), Ball(7, 6, 3, 2.3)));
  const Mesh original = Shape(field, 12, 0.12);
  const Mesh_Measures before = Measure(original);
  // Guards the premise of the test: on a smaller mesh the collapses might not be shared out, and
  // the two runs would agree without proving anything.
  ASSERT_GT(before.triangles, 200000);
  ASSERT_EQ(before.reason, "");
  Clean_Options options;
  options.smooth = 0.5;
  options.decimate = 0.1;
  std::vector<Mesh> results;
  std::vector<Clean_Result> reports;
  // The toolkit's threads, then one thread alone.
  for (const char* backend : {"", "Sequential"}) {
    SCOPED_TRACE(backend);
    Mesh mesh = original;
    Clean_Result result;
    const auto run = [&] { result = Clean_Mesh(mesh, options, {}); };
    if (*backend) {
      // The backend is changed for the duration of this call alone, so tests that run later in the
      // same process keep their threads.
      vtkSMPTools::LocalScope(vtkSMPTools::Config{std::string(backend)}, run);
    } else {
      run();
    }
    ASSERT_EQ(result.status, Clean_Status::kDone);
    EXPECT_EQ(result.measures.reason, "");
    EXPECT_EQ(result.measures.components, before.components);
    EXPECT_LE(result.measures.triangles, std::llround(0.1 * before.triangles) + 1);
    // The lower limit shows that the reduction stops at its target and does not overshoot when
    // regions collapse edges side by side.
    EXPECT_GE(result.measures.triangles, std::llround(0.1 * before.triangles) - 2);
    // At most a grid cell's diagonal.
    EXPECT_LT(result.max_error_mm, 0.12 * std::sqrt(3.0));
    results.push_back(std::move(mesh));
    reports.push_back(result);
  }
  // The model and every reported figure, to the bit.
  for (size_t i = 1; i < results.size(); ++i) {
    // Exact equality is intended here. Floating-point sums depend on the order of their terms, so
    // a total gathered in whatever order threads finish would differ in the last bits.
    EXPECT_EQ(results[i].points, results[0].points);
    EXPECT_EQ(results[i].triangles, results[0].triangles);
    EXPECT_EQ(reports[i].max_error_mm, reports[0].max_error_mm);
    EXPECT_EQ(reports[i].mean_error_mm, reports[0].mean_error_mm);
    EXPECT_EQ(reports[i].volume_change_percent, reports[0].volume_change_percent);
    EXPECT_EQ(reports[i].measures.volume_mm3, reports[0].measures.volume_mm3);
    EXPECT_EQ(reports[i].measures.area_mm2, reports[0].measures.area_mm2);
  }
}

TEST(Mesh_Decimate, ReportedErrorAgreesWithAnIndependentMeasurement) {
  for (const Named_Shape& shape : Family()) {
    SCOPED_TRACE(shape.name);
    // A coarser grid than elsewhere keeps the triangle count down, as the brute-force check visits
    // every triangle for each point.
    const Mesh reference = Shape(shape.field, shape.half, shape.step * 1.5);
    Mesh mesh = reference;
    Clean_Options options;
    options.decimate = 0.05;
    const Clean_Result result = Clean_Mesh(mesh, options, {});
    ASSERT_EQ(result.status, Clean_Status::kDone);
    // Random points on both surfaces, each measured against every triangle of
    // the other: never much beyond the reported maximum, and the reported
    // maximum is reached or nearly.
    double worst = 0, sum = 0;
    int count = 0;
    // Both directions are needed: a feature lost from the model shows up when measuring from the
    // reference, while from the model's side each point may still lie close to the reference.
    for (const auto& [from, to] : {std::pair<const Mesh*, const Mesh*>{&mesh, &reference},
                                   {&reference, &mesh}}) {
      const std::vector<float> points = Random_Points(*from, 300, 11);
      for (size_t i = 0; i < points.size() / 3; ++i) {
        const double d = Brute_Distance(&points[3 * i], *to);
        worst = std::max(worst, d);
        sum += d;
        ++count;
      }
    }
    // The slack allows for random points that fall between the places where the library measured.
    // The lower limit below catches a reported maximum that is far too pessimistic.
    EXPECT_LE(worst, result.max_error_mm + 0.25 * shape.step);
    EXPECT_GE(worst, 0.5 * result.max_error_mm);
    // The tolerance is wide because the means are weighted differently: the points here are drawn
    // evenly by triangle and not by area.
    EXPECT_NEAR(sum / count, result.mean_error_mm, 0.5 * result.mean_error_mm + 0.01);
    // Vertices of the model, measured against every reference triangle.
    for (size_t v = 0; v < mesh.Vertex_Count(); v += 7) {
      // Much tighter than the limit for random points: at the model's own vertices the reported
      // maximum has to hold up to rounding.
      EXPECT_LE(Brute_Distance(&mesh.points[3 * v], reference), result.max_error_mm + 1e-5);
    }
  }
}

TEST(Mesh_Distance, NearestTriangleIsFoundWhereverThePointIs) {
  // Surfaces whose grids are ordinary, flat (no extent along z), a single
  // triangle, and two specks far apart (cells far larger than triangles);
  // points on, near, inside and far from them, each measured alone.
  Mesh ball = Shape(Ball(0.3, -0.2, 0.1, 4.2), 6, 0.7);
  Mesh flat = Built({0, 0, 0, 4, 0, 0, 4, 3, 0, 0, 3, 0}, {0, 1, 2, 0, 2, 3});
  Mesh single = Built({1, 1, 1, 2, 1.5f, 1, 1.2f, 3, 1.4f}, {0, 1, 2});
  Mesh specks;
  Add_Octahedron(specks, -50, 0, 0, 0.1f);
  Add_Octahedron(specks, 60, 20, -30, 0.2f);
  struct Case {
    const char* name;
    const Mesh* surface;
  };
  for (const Case& c : {Case{"ball", &ball}, Case{"flat", &flat}, Case{"single", &single},
                        Case{"specks", &specks}}) {
    SCOPED_TRACE(c.name);
    // Each surface gets 100 points in all: 40 on it, 40 within 1 of a vertex along each axis, and
    // 20 spread over a cube reaching 200 from the origin.
    std::vector<float> points = Random_Points(*c.surface, 40, 5);
    std::mt19937 random(9);
    std::uniform_real_distribution<float> offset(-1, 1), far(-200, 200);
    for (int i = 0; i < 40; ++i) {
      const size_t v = random() % c.surface->Vertex_Count();
      for (int k = 0; k < 3; ++k) points.push_back(c.surface->points[3 * v + k] + offset(random));
    }
    for (int i = 0; i < 20; ++i) {
      for (int k = 0; k < 3; ++k) points.push_back(far(random));
    }
    for (size_t i = 0; i < points.size() / 3; ++i) {
      const double expected = Brute_Distance(&points[3 * i], *c.surface);
      // With a single point the maximum is that point's own distance, so a wrong nearest triangle
      // cannot hide behind a larger value elsewhere.
      const Surface_Distance d = Distance_To(&points[3 * i], 1, *c.surface);
      // Part absolute and part relative, as float rounding grows with distance: 1e-5 on the
      // surface, about 2e-3 at a distance of 200.
      EXPECT_NEAR(d.max_mm, expected, 1e-5 * (1 + expected)) << "point " << i;
    }
    // And all at once, each query starting from the last one's nearest.
    double worst = 0;
    for (size_t i = 0; i < points.size() / 3; ++i) {
      worst = std::max(worst, Brute_Distance(&points[3 * i], *c.surface));
    }
    const Surface_Distance all =
        Distance_To(points.data(), static_cast<int64_t>(points.size() / 3), *c.surface);
    EXPECT_NEAR(all.max_mm, worst, 1e-5 * (1 + worst));
    EXPECT_EQ(all.samples, static_cast<int64_t>(points.size() / 3));
  }
}

TEST(Mesh_Decimate, MaxErrorHoldsOnTheMeasuredDistance) {
  for (const Named_Shape& shape : Family()) {
    const Mesh original = Shape(shape.field, shape.half, shape.step);
    for (double bound : {0.02, 0.1, 0.4}) {
      // At a ratio of 1 no reduction is asked for, so the bound alone drives the decimation, and
      // the triangle count must still fall. At 0.05 the bound may stop it before the ratio is
      // reached.
      for (double ratio : {1.0, 0.05}) {
        SCOPED_TRACE(std::string(shape.name) + " bound " + std::to_string(bound) +
                     " ratio " + std::to_string(ratio));
        Mesh mesh = original;
        Clean_Options options;
        options.max_error_mm = bound * shape.step;
        options.decimate = ratio;
        const Clean_Result result = Clean_Mesh(mesh, options, {});
        ASSERT_EQ(result.status, Clean_Status::kDone) << result.message;
        // No tolerance is allowed: the bound is a promise about the reported figure, and the next
        // check measures the finished mesh against the original again to confirm it.
        EXPECT_LE(result.max_error_mm, options.max_error_mm);
        EXPECT_LE(Measure_Distance(mesh, original).max_mm, options.max_error_mm);
        EXPECT_EQ(result.measures.reason, "");
        EXPECT_LT(result.measures.triangles, static_cast<int64_t>(original.Triangle_Count()));
      }
    }
  }
}

TEST(Mesh_Decimate, ABoundSmoothingAloneBreaksIsReported) {
  Mesh mesh = Shape(Ball(0, 0, 0, 7.3), 10, 1);
  Clean_Options options;
  options.smooth = 1;
  // Full smoothing moves the surface further than this before any triangle is collapsed, so no
  // choice of collapses can meet the bound.
  options.max_error_mm = 1e-4;
  const Clean_Result result = Clean_Mesh(mesh, options, {});
  EXPECT_EQ(result.status, Clean_Status::kUnbounded);
  // The error that was actually reached is reported along with the status, so a caller can see by
  // how much the bound was missed.
  EXPECT_GT(result.max_error_mm, options.max_error_mm);
  EXPECT_FALSE(result.message.empty());
}

// ------------------------------------------------------------ the whole run

TEST(Mesh_Clean, NothingLeftGivesNoModel) {
  struct Case {
    const char* name;
    Clean_Options options;
  };
  Clean_Options tiny_ratio;
  // A billionth of the mesh is far less than one triangle, so the target leaves nothing.
  tiny_ratio.decimate = 1e-9;
  Clean_Options huge_volume;
  huge_volume.min_volume_mm3 = 1e9;
  // The ball holds about 150 mm3 against a minimum of 1e9. Keeping the largest does not exempt it
  // from the minimum.
  huge_volume.keep_largest = true;
  for (const Case& c : {Case{"ratio", tiny_ratio}, Case{"volume", huge_volume}}) {
    SCOPED_TRACE(c.name);
    Mesh mesh = Shape(Ball(0, 0, 0, 3.3), 5, 0.5);
    const Clean_Result result = Clean_Mesh(mesh, c.options, {});
    EXPECT_EQ(result.status, Clean_Status::kEmpty);
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(mesh.Triangle_Count(), 0u);
  }
  Mesh none;
  // An empty mesh on input ends the same way as one emptied by the options, even with no stage
  // switched on.
  EXPECT_EQ(Clean_Mesh(none, Clean_Options(), {}).status, Clean_Status::kEmpty);
}

TEST(Mesh_Clean, OffByDefault) {
  const Mesh original = Shape(Torus(8.1, 2.7), 13, 0.7);
  Mesh mesh = original;
  const Clean_Result result = Clean_Mesh(mesh, Clean_Options(), {});
  EXPECT_EQ(result.status, Clean_Status::kDone);
  // Compared exactly: with no stage asked for, the mesh must not even be renumbered or rounded.
  EXPECT_EQ(mesh.points, original.points);
  EXPECT_EQ(mesh.triangles, original.triangles);
  EXPECT_EQ(result.max_error_mm, 0);
  EXPECT_EQ(result.components_removed, 0);
  EXPECT_EQ(result.triangles_before, static_cast<int64_t>(original.Triangle_Count()));
}

TEST(Mesh_Clean, ProgressGrowsAndCanCancel) {
  const Mesh original = Shape(Ball(0, 0, 0, 7.3), 10, 1);
  Clean_Options options;
  options.keep_largest = true;
  options.smooth = 0.5;
  options.decimate = 0.2;
  options.max_error_mm = 0.3;
  std::vector<double> fractions;
  Mesh mesh = original;
  Clean_Result result = Clean_Mesh(mesh, options, [&](double f, const char* stage) {
    EXPECT_NE(stage, nullptr);
    fractions.push_back(f);
    // Returning true lets the run go on; false cancels it.
    return true;
  });
  EXPECT_EQ(result.status, Clean_Status::kDone);
  ASSERT_GE(fractions.size(), 4u);
  // Equal neighbours pass, so a stage may report the same fraction twice, but it may not step
  // back.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.front(), 0);
  EXPECT_EQ(fractions.back(), 1);
  // Cancels at each call of the full run in turn, up to the last one, which reports 1. This relies
  // on the number of calls being the same from run to run.
  for (size_t stop = 0; stop < fractions.size(); ++stop) {
    SCOPED_TRACE(stop);
    // The cancelled run before this one left the mesh empty, so it is restored each time.
    mesh = original;
    size_t calls = 0;
    // The counter is compared before it is raised: stop = 2 answers true, true, then false at the
    // third call, and stop = 0 refuses the first.
    result = Clean_Mesh(mesh, options, [&](double, const char*) { return calls++ < stop; });
    EXPECT_EQ(result.status, Clean_Status::kCancelled);
    EXPECT_EQ(mesh.Triangle_Count(), 0u);
  }
}

}  // namespace
}  // namespace orvex::test
