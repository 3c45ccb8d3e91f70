// Preparation for printing on images built here: cavities filled exactly
// where the extraction has them, solids hollowed to a measured wall, drain
// holes that open the cavity; then on a tilted series of slices far apart,
// where the wall must hold in the placed model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkSmartPointer.h>

#include "mesh/clean.h"
#include "mesh/distance.h"
#include "mesh/measure.h"
#include "mesh/nearest_triangle.h"
#include "mesh/poly_data.h"
#include "mesh/solids.h"
#include "mesh/topology.h"
#include "mesh_fixtures.h"
#include "orvex/convert.h"
#include "phantom_folder.h"
#include "print/cavities.h"
#include "print/print.h"
#include "support.h"
#include "surface/iso_surface.h"

namespace orvex {
namespace {

constexpr double kPi = 3.14159265358979323846;
using Voxel_Rule = std::function<bool(int i, int j, int k)>;

// A 16-bit image of `n`^3 unit voxels: 150 inside, 0 outside, traced as the
// range 100..200.
vtkSmartPointer<vtkImageData> Mask(int n, const Voxel_Rule& inside) {
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->SetDimensions(n, n, n);
  image->AllocateScalars(VTK_SHORT, 1);
  auto* v = static_cast<short*>(image->GetScalarPointer());
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) *v++ = inside(i, j, k) ? 150 : 0;
    }
  }
  return image;
}

// The pieces of a mesh: its closed outward shells and its cavities (closed
// shells facing inward), each as a mesh of the whole mesh's points.
struct Pieces {
  Mesh outer, cavities;
  int outers = 0, cavity_count = 0, open = 0;
};

Pieces Split(const Mesh& mesh) {
  Pieces pieces;
  const Solids solids = Find_Solids(mesh, Build_Topology(mesh));
  for (const Shell& shell : solids.shells) {
    if (!shell.closed) {
      ++pieces.open;
    } else {
      ++(shell.volume < 0 ? pieces.cavity_count : pieces.outers);
    }
  }
  pieces.outer.points = pieces.cavities.points = mesh.points;
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    const Shell& shell = solids.shells[solids.shell_of_triangle[t]];
    Mesh& to = shell.volume < 0 ? pieces.cavities : pieces.outer;
    to.triangles.insert(to.triangles.end(), &mesh.triangles[3 * t], &mesh.triangles[3 * t] + 3);
  }
  return pieces;
}

// Every triangle as its nine float coordinates, first corner least: the
// surface whatever the numbering.
std::multiset<std::array<float, 9>> Triangles(const Mesh& mesh) {
  std::multiset<std::array<float, 9>> all;
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    std::array<std::array<float, 3>, 3> c;
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) c[k][a] = mesh.points[3 * size_t(mesh.triangles[3 * t + k]) + a];
    }
    const int first = static_cast<int>(std::min_element(c.begin(), c.end()) - c.begin());
    std::array<float, 9> key;
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) key[3 * k + a] = c[(first + k) % 3][a];
    }
    all.insert(key);
  }
  return all;
}

double Volume(const Mesh& mesh) { return Signed_Volume(mesh, {0, 0, 0}); }

double Area(const Mesh& mesh) { return Measure(mesh).area_mm2; }

// The least and greatest distance from the cavity walls (vertices, edge
// midpoints, centroids) to the outer shells.
std::array<double, 2> Wall(const Pieces& pieces) {
  std::vector<float> samples;
  const Mesh& m = pieces.cavities;
  for (size_t t = 0; t < m.Triangle_Count(); ++t) {
    const float* c[3];
    for (int k = 0; k < 3; ++k) c[k] = &m.points[3 * size_t(m.triangles[3 * t + k])];
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) samples.push_back(c[k][a]);
      for (int a = 0; a < 3; ++a) samples.push_back((c[k][a] + c[(k + 1) % 3][a]) / 2);
    }
    for (int a = 0; a < 3; ++a) samples.push_back((c[0][a] + c[1][a] + c[2][a]) / 3);
  }
  std::vector<float> d(samples.size() / 3);
  Nearest_Distances(samples.data(), static_cast<int64_t>(d.size()), pieces.outer, d.data());
  return {*std::min_element(d.begin(), d.end()), *std::max_element(d.begin(), d.end())};
}

struct Prepared {
  Mesh plain;  // the closed extraction
  Mesh model;  // after the preparation
  Print_Result result;
};

// The closed extraction of `image` (the range 100..200, or the value 0 for
// an image of doubles) and its preparation, the grid being the model's
// frame.
Prepared Prepare(vtkImageData* image, const Print_Options& options) {
  auto extraction = vtkSmartPointer<IsoSurface>::New();
  extraction->SetInputData(image);
  extraction->SetClosed(true);
  if (image->GetScalarType() == VTK_DOUBLE) {
    extraction->SetValue(0);
  } else {
    extraction->SetRange(100, 200);
  }
  extraction->Update();
  Prepared p;
  p.plain = Mesh_From_Poly_Data(extraction->GetOutput(), false);
  Print_Hooks hooks;
  hooks.place_points = [](double*, int64_t) {};
  hooks.place_surface = [](vtkPolyData* s) { return Mesh_From_Poly_Data(s, false); };
  hooks.go_on = [](double) { return true; };
  p.result = Prepare_For_Print(image, *extraction, extraction->GetOutput(), options, hooks);
  p.model = Mesh_From_Poly_Data(p.result.surface, false);
  return p;
}

Print_Options Fill() {
  Print_Options o;
  o.fill_cavities = true;
  return o;
}

Print_Options Hollow(double wall, int holes = 0, double diameter = 3) {
  Print_Options o;
  o.hollow_mm = wall;
  o.drain_holes = holes;
  o.drain_diameter_mm = diameter;
  return o;
}

TEST(Print_Nearest, DistancesAgreeWithTheGridSearch) {
  // Points on, near, deep inside and far from a ball and a flat square,
  // against the distance measure's own search through a grid of cells.
  const Mesh ball = test::Shape(test::Ball(0.3, -0.2, 0.1, 6.2), 8, 0.5);
  const Mesh flat = test::Built({0, 0, 0, 4, 0, 0, 4, 3, 0, 0, 3, 0}, {0, 1, 2, 0, 2, 3});
  for (const Mesh* surface : {&ball, &flat}) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> near(-9, 9), far(-300, 300);
    std::vector<float> points;
    for (int i = 0; i < 300; ++i) {
      for (int k = 0; k < 3; ++k) points.push_back(i < 250 ? near(random) : far(random));
    }
    std::vector<float> d(points.size() / 3);
    Nearest_Distances(points.data(), static_cast<int64_t>(d.size()), *surface, d.data());
    for (size_t i = 0; i < d.size(); ++i) {
      const double expected = Distance_To(&points[3 * i], 1, *surface).max_mm;
      EXPECT_NEAR(d[i], expected, 1e-5 * (1 + expected)) << "point " << i;
    }
  }
}

// The grid's enclosed regions are the extraction's cavities, on random
// masks full of pockets that touch one another and the outside at faces,
// edges and corners: as many as its inward shells, and filling them leaves
// exactly its outward shells that were not inside one.
TEST(Print_Fill, EnclosedRegionsAreTheExtractionsCavities) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::bernoulli_distribution hole(0.06 + 0.025 * seed);
    std::vector<char> out(14 * 14 * 14);
    for (char& o : out) o = hole(random);
    const auto image = Mask(14, [&](int i, int j, int k) {
      const bool block = i >= 2 && i <= 11 && j >= 2 && j <= 11 && k >= 2 && k <= 11;
      return block && !out[(k * 14 + j) * 14 + i];
    });
    const Prepared p = Prepare(image, Fill());
    const Pieces plain = Split(p.plain), filled = Split(p.model);
    EXPECT_GT(plain.cavity_count, 0);
    EXPECT_EQ(p.result.cavities_filled, plain.cavity_count);
    EXPECT_EQ(filled.cavity_count, 0);
    EXPECT_EQ(filled.open, 0);
    const auto before = Triangles(p.plain), after = Triangles(p.model);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    EXPECT_NEAR(p.result.volume_filled_mm3, Volume(p.model) - Volume(p.plain), 1e-9);
    EXPECT_GT(p.result.volume_filled_mm3, 0);
  }
}

TEST(Print_Fill, CavitiesAndPocketsOfSmallSolids) {
  // Voxel sketches on 12^3: a block [2, 9]^3 with air voxels cut from it.
  const auto block = [](int i, int j, int k) {
    return i >= 2 && i <= 9 && j >= 2 && j <= 9 && k >= 2 && k <= 9;
  };
  const auto sphere = [](double r_in, double r_out) {
    return [=](int i, int j, int k) {
      const double r = std::sqrt((i - 10.0) * (i - 10.0) + (j - 10.0) * (j - 10.0) +
                                 (k - 10.0) * (k - 10.0));
      return r >= r_in && r <= r_out;
    };
  };
  struct Case {
    const char* name;
    int size;
    Voxel_Rule inside;
    int64_t filled;
    int outers_after;
  };
  const Case cases[] = {
      {"hollow sphere", 21, sphere(4.5, 8.5), 1, 1},
      {"open cup", 21,
       [&](int i, int j, int k) { return sphere(4.5, 8.5)(i, j, k) && k < 15; }, 0, 1},
      {"two cavities", 12,
       [&](int i, int j, int k) {
         return block(i, j, k) && !(j == 5 && k == 5 && (i == 4 || i == 7));
       },
       2, 1},
      {"an island in the cavity", 21,
       [&](int i, int j, int k) {
         return sphere(4.5, 8.5)(i, j, k) || sphere(0, 1.5)(i, j, k);
       },
       1, 1},
      // Air at (5, 5, 5) and at (4, 4, 5), which share an edge, and the
      // second opens to the outside: one pocket, no cavity.
      {"pocket open through an edge", 12,
       [&](int i, int j, int k) {
         return block(i, j, k) && !(i == 5 && j == 5 && k == 5) &&
                !(i == 4 && j == 4 && k >= 2 && k <= 5);
       },
       0, 1},
      // The same pocket meeting the open air only at a corner: a cavity.
      {"cavity touching the outside at a corner", 12,
       [&](int i, int j, int k) {
         return block(i, j, k) && !(i == 5 && j == 5 && k == 5) &&
                !(i == 4 && j == 4 && k >= 2 && k <= 4);
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Prepared p = Prepare(Mask(c.size, c.inside), Fill());
    const Pieces plain = Split(p.plain), filled = Split(p.model);
    EXPECT_EQ(p.result.cavities_filled, c.filled);
    EXPECT_EQ(filled.cavity_count, 0);
    EXPECT_EQ(filled.outers, c.outers_after);
    EXPECT_TRUE(Measure(p.model).Closed_Manifold()) << Measure(p.model).reason;
    if (c.filled == 0) {
      EXPECT_EQ(Triangles(p.model), Triangles(p.plain));
      EXPECT_EQ(p.result.volume_filled_mm3, 0);
    } else if (plain.outers == 1) {
      // What was added is the cavity the surface itself measured.
      EXPECT_NEAR(p.result.volume_filled_mm3, -Volume(plain.cavities), 1e-9);
    }
  }
}

// A ball of radius 10 and a box 16 x 12 x 10 (mm, sampled every half
// millimetre) hollowed to 2 mm. The wall is measured from the cavity's
// surface to the outer one: at least the wall less half a voxel, at most
// the wall and half a voxel. The outer surface is the plain extraction's, to
// the bit. The shell's volume against the analytic one: for the ball, both
// spheres within h/40 of their radius on average (|dV| <= (A_out + A_in) h
// / 40; the marching cubes of a sampled distance field comes nearer); for
// the box, the faces are exact but for the chamfers marching cubes cuts
// along the 12 edges of each box, at most h^2 / 2 per unit of length.
TEST(Print_Hollow, WallIsMeasuredAndTheOuterSurfaceKept) {
  constexpr double h = 0.5, wall = 2;
  const test::Field box = [](double x, double y, double z) {
    return std::max({std::abs(x) - 8, std::abs(y) - 6, std::abs(z) - 5});
  };
  struct Case {
    const char* name;
    test::Field field;
    double half;
    double shell_volume, tolerance;
  };
  const Case cases[] = {
      {"ball", test::Ball(0.1, -0.2, 0.15, 10), 12, 4 * kPi / 3 * (1000 - 512),
       4 * kPi * (100 + 64) * h / 40},
      {"box", box, 10, 16.0 * 12 * 10 - 12.0 * 8 * 6,
       4 * ((16 + 12 + 10) + (12 + 8 + 6)) * h * h / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Prepared p = Prepare(test::Sampled(c.field, c.half, h), Hollow(wall));
    ASSERT_TRUE(p.result.hollowed);
    EXPECT_TRUE(Measure(p.model).Closed_Manifold()) << Measure(p.model).reason;
    const Pieces pieces = Split(p.model);
    EXPECT_EQ(pieces.outers, 1);
    EXPECT_EQ(pieces.cavity_count, 1);
    EXPECT_EQ(Count_Cavities(p.model), 1);
    EXPECT_EQ(Triangles(pieces.outer), Triangles(p.plain));
    const std::array<double, 2> measured = Wall(pieces);
    EXPECT_GE(measured[0], wall - h / 2);
    EXPECT_LE(measured[1], wall + h / 2);
    EXPECT_NEAR(Volume(p.model), c.shell_volume, c.tolerance);
  }
}

TEST(Print_Hollow, PartsThinnerThanTwoWallsStaySolid) {
  // Hollowed to 2 mm: plates 20 x 20 mm, 3 and 5 mm thick, and a ball whose
  // hollow would be smaller than a cube of the wall (radius 0.9 mm).
  const auto plate = [](double thickness) -> test::Field {
    return [=](double x, double y, double z) {
      return std::max({std::abs(x) - 10, std::abs(y) - 10, std::abs(z) - thickness / 2});
    };
  };
  struct Case {
    const char* name;
    test::Field field;
    bool hollowed;
  };
  const Case cases[] = {
      {"plate of 3 mm", plate(3), false},
      {"plate of 5 mm", plate(5), true},
      {"ball of radius 2.9 mm", test::Ball(0, 0, 0, 2.9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Prepared p = Prepare(test::Sampled(c.field, 12, 0.5), Hollow(2));
    EXPECT_EQ(Split(p.model).cavity_count, c.hollowed ? 1 : 0);
    if (!c.hollowed) EXPECT_EQ(Triangles(p.model), Triangles(p.plain));
  }
}

// Drain holes of 3 mm through a 2 mm wall: the cavity opens (one closed
// 2-manifold, no cavity left), each hole starts at a lowest point of the
// cavity, holes lie a diameter and a wall apart and take their cylinders
// from the wall; a hollow that no hole reaches stays solid, and a solid the
// islands rules drop gets none.
TEST(Print_Drain, HolesOpenTheCavityFromItsLowestPoints) {
  constexpr double h = 0.5;
  const auto ball = test::Sampled(test::Ball(0, 0, 0, 10), 12, h);
  const Prepared hollow = Prepare(ball, Hollow(2));
  for (const int holes : {1, 3}) {
    SCOPED_TRACE(holes);
    const Prepared p = Prepare(ball, Hollow(2, holes, 3));
    EXPECT_EQ(p.result.status, Print_Result::Status::kDone) << p.result.message;
    const Mesh_Measures m = Measure(p.model);
    EXPECT_TRUE(m.Closed_Manifold()) << m.reason;
    const Pieces pieces = Split(p.model);
    EXPECT_EQ(pieces.outers, 1);
    EXPECT_EQ(pieces.cavity_count, 0);
    EXPECT_EQ(Count_Cavities(p.model), 0);
    ASSERT_EQ(p.result.drain_holes.size(), size_t(holes));
    const std::array<double, 3>& first = p.result.drain_holes[0];
    EXPECT_NEAR(first[0], 0, h);
    EXPECT_NEAR(first[1], 0, h);
    EXPECT_NEAR(first[2], -8, h);
    for (size_t a = 0; a < p.result.drain_holes.size(); ++a) {
      EXPECT_LE(p.result.drain_holes[a][2], -8 + 3 + h);  // among the lowest
      for (size_t b = 0; b < a; ++b) {
        double d = 0;
        for (int k = 0; k < 3; ++k) {
          d += std::pow(p.result.drain_holes[a][k] - p.result.drain_holes[b][k], 2);
        }
        EXPECT_GE(std::sqrt(d), 3 + 2 - h);
      }
    }
    // What the holes took: their cylinders through the wall below them.
    double expected = 0;
    for (const std::array<double, 3>& at : p.result.drain_holes) {
      const double rho2 = at[0] * at[0] + at[1] * at[1];
      expected += kPi * 1.5 * 1.5 * (std::sqrt(100 - rho2) - std::sqrt(64 - rho2));
    }
    EXPECT_NEAR(Volume(hollow.model) - Volume(p.model), expected, 0.15 * expected);
  }
  const auto two = test::Sampled(
      test::Union(test::Ball(-9, 0, 0, 7), test::Ball(9, 0, 0, 6)), 17, h);
  const Prepared p = Prepare(two, Hollow(2, 1, 3));
  EXPECT_EQ(p.result.drain_holes.size(), 1u);
  EXPECT_EQ(p.result.solid_hollows, 1);
  EXPECT_LT(p.result.drain_holes[0][0], 0);  // in the larger ball
  const Pieces pieces = Split(p.model);
  EXPECT_EQ(pieces.outers, 2);
  EXPECT_EQ(pieces.cavity_count, 0);
  // Told that only the largest solid is kept, every hole goes there.
  Print_Options largest = Hollow(2, 2, 3);
  largest.keep_largest = true;
  const Prepared kept = Prepare(two, largest);
  ASSERT_EQ(kept.result.drain_holes.size(), 2u);
  for (const std::array<double, 3>& at : kept.result.drain_holes) EXPECT_LT(at[0], 0);
  EXPECT_EQ(kept.result.solid_hollows, 0);
}

TEST(Print_Hollow, SmoothingKeepsTheWallWithinAVoxel) {
  constexpr double h = 0.5, wall = 2;
  Prepared p = Prepare(test::Sampled(test::Ball(0, 0, 0, 10), 12, h), Hollow(wall));
  Clean_Options clean;
  clean.smooth = 0.5;
  const Clean_Result cleaned = Clean_Mesh(p.model, clean, nullptr);
  ASSERT_EQ(cleaned.status, Clean_Status::kDone);
  EXPECT_TRUE(cleaned.measures.Closed_Manifold()) << cleaned.measures.reason;
  const Pieces pieces = Split(p.model);
  EXPECT_EQ(pieces.cavity_count, 1);
  EXPECT_GE(Wall(pieces)[0], wall - h);
}

// Series whose grid is not the model's: tilted by 20 degrees, and with
// slices lost (gaps of 12 mm where the rest lie 4 mm apart); pixels of
// 2.67 mm, the bony shell filled and hollowed to 4 mm. The wall holds in
// the placed model: the depth is exact at the voxel centres, and on a
// smooth wall that bulges outward it is concave between them, so only the
// facets of the outer surface let the interpolated wall come nearer (0.15
// mm allowed; a 20-degree shear left in the grid would thin it by 0.24).
// Draining the tilted one through the C interface leaves no cavity and
// reports each hole within the model.
TEST(Print_Convert, WallHoldsInTheModelOfSeriesOffTheirGrid) {
  test::TempDir dir;
  phantom::Options tilted = test::Small_Series("slice", 34, 96);
  tilted.slice_spacing = 4;
  tilted.tilt_degrees = 20;
  test::Write_Series(tilted, dir / "tilted");
  phantom::Options gaps = tilted;
  gaps.tilt_degrees = 0;
  gaps.dropped_slices = {9, 10, 20, 21};
  test::Write_Series(gaps, dir / "gaps");
  const auto convert = [&](const std::string& series, auto change, orvex_report* report) {
    orvex_convert_options o;
    orvex_convert_options_init(&o);
    o.extract = ORVEX_EXTRACT_ISO;
    o.iso = 620;  // between tissue and bone
    o.keep = ORVEX_KEEP_LARGEST;
    change(o);
    orvex_report_init(report);
    orvex_mesh mesh{};
    EXPECT_EQ(orvex_surface((dir / series).c_str(), &o, &mesh, report), ORVEX_OK)
        << report->message;
    Mesh model;
    model.points.assign(mesh.vertices, mesh.vertices + 3 * mesh.vertex_count);
    model.triangles.assign(mesh.triangles, mesh.triangles + 3 * mesh.triangle_count);
    orvex_free_mesh(&mesh);
    return model;
  };
  orvex_report report;
  for (const char* series : {"tilted", "gaps"}) {
    SCOPED_TRACE(series);
    const Mesh hollow =
        convert(series, [](auto& o) { o.fill_cavities = 1; o.hollow_mm = 4; }, &report);
    EXPECT_EQ(report.hollowed, 1);
    EXPECT_GT(report.cavities_filled, 0);
    EXPECT_TRUE(Measure(hollow).Closed_Manifold()) << Measure(hollow).reason;
    const Pieces pieces = Split(hollow);
    EXPECT_EQ(pieces.cavity_count, report.cavities);
    EXPECT_EQ(pieces.cavity_count, 1);
    EXPECT_GE(Wall(pieces)[0], 4 - 0.15);
  }

  const Mesh drained = convert(
      "tilted",
      [](auto& o) {
        o.fill_cavities = 1;
        o.hollow_mm = 4;
        o.drain_holes = 2;
        o.drain_diameter_mm = 8;
      },
      &report);
  EXPECT_TRUE(Measure(drained).Closed_Manifold()) << Measure(drained).reason;
  EXPECT_EQ(Split(drained).cavity_count, 0);
  EXPECT_EQ(report.cavities, 0);
  ASSERT_EQ(report.drain_holes, 2);
  for (int h = 0; h < 2; ++h) {
    for (int a = 0; a < 3; ++a) {
      EXPECT_GE(report.drain_holes_mm[h][a], report.bounds_mm[2 * a]);
      EXPECT_LE(report.drain_holes_mm[h][a], report.bounds_mm[2 * a + 1]);
    }
  }
  std::string json(orvex_report_json(&report, nullptr, 0) + 1, '\0');
  json.resize(orvex_report_json(&report, json.data(), json.size()));
  const nlohmann::json parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["drain_holes_mm"].size(), 2u);
  EXPECT_EQ(parsed["cavities"], 0);
  EXPECT_TRUE(parsed["seconds"].contains("print"));
}

}  // namespace
}  // namespace orvex
