// The structures of a label volume traced together: each a closed
// 2-manifold enclosing its voxels, touching structures sharing their
// interface and never overlapping, whatever the labels.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "labels/label_smooth.h"
#include "labels/label_surfaces.h"
#include "mesh/measure.h"
#include "mesh/solids.h"
#include "mesh/topology.h"

namespace orvex::test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A label volume of `dims` with labels 1..count named after their values,
// on a grid of the given spacing (patient axes).
Label_Volume Volume_Of(std::array<int, 3> dims, int count,
                       std::array<double, 3> spacing = {1, 1, 1}) {
  Label_Volume v;
  v.dims = dims;
  for (int r = 0; r < 3; ++r) v.to_patient[r][r] = spacing[r];
  v.to_patient[3][3] = 1;
  v.layers.emplace_back(size_t(v.Voxel_Count()));
  for (int s = 1; s <= count; ++s) {
    Structure st;
    st.name = "label-" + std::to_string(s);
    st.value = s;
    st.code = static_cast<uint16_t>(s);
    v.structures.push_back(st);
  }
  return v;
}

uint16_t& At(Label_Volume& v, int x, int y, int z) {
  return v.layers[0][size_t(x) + size_t(v.dims[0]) * (size_t(y) + size_t(v.dims[1]) * z)];
}

void Count_Voxels(Label_Volume& v) {
  for (Structure& s : v.structures) s.voxels = 0;
  for (uint16_t code : v.layers[0]) {
    if (code != 0) ++v.structures[code - 1].voxels;
  }
}

// The winding number of the closed `mesh` around point p: 1 inside, 0
// outside (the sum of the solid angles of its triangles).
double Winding(const Mesh& mesh, const float* p) {
  double sum = 0;
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    double a[3][3];
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) a[c][k] = mesh.points[3 * size_t(mesh.triangles[3 * t + c]) + k] - p[k];
    }
    const double la = std::sqrt(a[0][0] * a[0][0] + a[0][1] * a[0][1] + a[0][2] * a[0][2]);
    const double lb = std::sqrt(a[1][0] * a[1][0] + a[1][1] * a[1][1] + a[1][2] * a[1][2]);
    const double lc = std::sqrt(a[2][0] * a[2][0] + a[2][1] * a[2][1] + a[2][2] * a[2][2]);
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    const auto dot = [&](int i, int j) {
      return a[i][0] * a[j][0] + a[i][1] * a[j][1] + a[i][2] * a[j][2];
    };
    sum += 2 * std::atan2(det, la * lb * lc + dot(0, 1) * lc + dot(0, 2) * lb + dot(1, 2) * la);
  }
  return sum / (4 * kPi);
}

// Every structure closed, 2-manifold, enclosing about its voxels; no vertex
// of one strictly inside another.
// `volume_slack` in voxels: where a structure touches itself along an edge
// or at a corner its points part, by a little volume.
void Expect_Sound(const Label_Volume& v, const Label_Surfaces& surfaces, double volume_slack,
                  const std::string& what, bool overlap = true) {
  std::vector<Mesh> meshes;
  for (size_t s = 0; s < v.structures.size(); ++s) {
    meshes.push_back(Structure_Mesh(surfaces, int32_t(s)));
    if (v.structures[s].voxels == 0) {
      EXPECT_EQ(meshes.back().Triangle_Count(), 0u) << what;
      continue;
    }
    const Mesh_Measures m = Measure(meshes.back());
    EXPECT_EQ(m.reason, "") << what << ", structure " << s + 1;
    const auto& f = v.to_patient;
    const double voxel = std::abs(f[0][0] * f[1][1] * f[2][2]);
    const double voxels = double(v.structures[s].voxels);
    EXPECT_NEAR(m.volume_mm3 / voxel, voxels, volume_slack) << what << ", structure " << s + 1;
  }
  for (size_t a = 0; overlap && a < meshes.size(); ++a) {
    for (size_t b = 0; b < meshes.size(); ++b) {
      if (a == b || meshes[b].Triangle_Count() == 0) continue;
      // Points both hold lie on the other's surface, where the winding is
      // any fraction; any other point of one must lie outside the other.
      std::set<std::array<float, 3>> shared;
      for (size_t p = 0; p < meshes[b].Vertex_Count(); ++p) {
        const float* x = &meshes[b].points[3 * p];
        shared.insert({x[0], x[1], x[2]});
      }
      for (size_t p = 0; p < meshes[a].Vertex_Count(); ++p) {
        const float* x = &meshes[a].points[3 * p];
        if (shared.count({x[0], x[1], x[2]}) != 0) continue;
        const double w = Winding(meshes[b], x);
        EXPECT_LT(w, 0.5) << what << ": a vertex of " << a + 1 << " inside " << b + 1;
      }
    }
  }
}

TEST(Label_Surfaces, RandomLabelsGiveClosedManifoldsThatDoNotOverlap) {
  // Random labels touch themselves and each other along edges and at
  // corners everywhere; a mirroring frame must not turn them inside out.
  struct Frame {
    std::array<double, 3> spacing;
  };
  for (const Frame frame : {Frame{{1, 1, 1}}, Frame{{-0.8, 1.2, 2.5}}}) {
  std::mt19937 random(26);
  for (int round = 0; round < 20; ++round) {
    Label_Volume v = Volume_Of({5, 4, 4}, 3, frame.spacing);
    std::uniform_int_distribution<int> label(0, 3);
    for (uint16_t& code : v.layers[0]) code = static_cast<uint16_t>(label(random));
    Count_Voxels(v);
    const Label_Surfaces surfaces = Extract_Label_Surfaces(v, std::vector<char>(3, 1));
    Expect_Sound(v, surfaces, 0.5 + 0.05 * double(v.Voxel_Count()),
                 "round " + std::to_string(round));
  }
  }
}

// The extraction visits only the columns and rows that hold labels: the
// same labels away from the volume's first columns and rows, with
// background around, give the same triangles with their points moved; a
// lone voxel far off adds its cube's twelve triangles and no change
// elsewhere.
TEST(Label_Surfaces, LabelsAnywhereInTheVolumeGiveTheSameSurface) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> label(0, 3);
  const std::array<int, 3> at = {5, 3, 2};
  for (int round = 0; round < 6; ++round) {
    Label_Volume small = Volume_Of({6, 5, 4}, 3);
    for (uint16_t& code : small.layers[0]) code = static_cast<uint16_t>(label(random));
    Label_Volume large = Volume_Of({16, 12, 7}, 3);
    for (int z = 0; z < 4; ++z) {
      for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) At(large, x + at[0], y + at[1], z + at[2]) = At(small, x, y, z);
      }
    }
    const std::vector<char> all(3, 1);
    const Label_Surfaces a = Extract_Label_Surfaces(small, all);
    const Label_Surfaces b = Extract_Label_Surfaces(large, all);
    ASSERT_EQ(a.mesh.triangles, b.mesh.triangles) << "round " << round;
    ASSERT_EQ(a.mesh.points.size(), b.mesh.points.size());
    for (size_t i = 0; i < a.mesh.points.size(); ++i) {
      // The centres of polygons of five points and more are means: rounded.
      ASSERT_NEAR(a.mesh.points[i] + float(at[i % 3]), b.mesh.points[i], 1e-5)
          << "round " << round;
    }
    EXPECT_EQ(a.inner, b.inner);
    EXPECT_EQ(a.outer, b.outer);
    At(large, 15, 11, 6) = 1;
    const Label_Surfaces c = Extract_Label_Surfaces(large, all);
    EXPECT_EQ(c.mesh.Triangle_Count(), a.mesh.Triangle_Count() + 12) << "round " << round;
    std::set<std::array<float, 3>> points;
    for (size_t p = 0; p < c.mesh.Vertex_Count(); ++p) {
      points.insert({c.mesh.points[3 * p], c.mesh.points[3 * p + 1], c.mesh.points[3 * p + 2]});
    }
    for (size_t p = 0; p < b.mesh.Vertex_Count(); ++p) {
      EXPECT_EQ(points.count({b.mesh.points[3 * p], b.mesh.points[3 * p + 1],
                              b.mesh.points[3 * p + 2]}),
                1u);
    }
  }
}

// Structures of organ-like shapes (the regions where one of three random
// smooth fields is largest and high enough) pressed against one another:
// smoothed together, they still touch without crossing.
TEST(Label_Surfaces, TouchingStructuresSmoothedTogetherDoNotCross) {
  std::mt19937 random(24);
  for (int round = 0; round < 6; ++round) {
    Label_Volume v = Volume_Of({16, 14, 12}, 3, {0.9, 0.9, 1.6});
    std::uniform_real_distribution<double> at(0, 1), size(2, 5);
    std::vector<std::array<double, 5>> bumps;  // label, x, y, z, radius
    for (int b = 0; b < 9; ++b) {
      bumps.push_back({double(b % 3), 16 * at(random), 14 * at(random), 12 * at(random),
                       size(random)});
    }
    for (int z = 0; z < 12; ++z) {
      for (int y = 0; y < 14; ++y) {
        for (int x = 0; x < 16; ++x) {
          double field[3] = {0, 0, 0};
          for (const auto& b : bumps) {
            const double d2 = (x - b[1]) * (x - b[1]) + (y - b[2]) * (y - b[2]) +
                              (z - b[3]) * (z - b[3]);
            field[int(b[0])] += std::exp(-d2 / (b[4] * b[4]));
          }
          const int best = int(std::max_element(field, field + 3) - field);
          At(v, x, y, z) = field[best] > 0.3 ? uint16_t(best + 1) : 0;
        }
      }
    }
    Count_Voxels(v);
    Label_Surfaces smoothed = Extract_Label_Surfaces(v, std::vector<char>(3, 1));
    Smooth_Label_Surfaces(smoothed, 3, 0.5);
    Expect_Sound(v, smoothed, 1e9, "round " + std::to_string(round));
  }
}

// Balls of about 1,000 and 10,000 voxels, a hollow ball, and a slab that
// runs off two faces of the volume, touching one another: each encloses
// its voxels' volume to within a voxel's worth at the few places where
// they touch themselves, the hollow one keeps its cavity, and the slab is
// closed where the volume ends.
TEST(Label_Surfaces, ShapesEncloseTheirVoxels) {
  Label_Volume v = Volume_Of({44, 40, 36}, 4, {0.8, 0.8, 1.5});
  for (int z = 0; z < 36; ++z) {
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 44; ++x) {
        const auto r = [&](double cx, double cy, double cz) {
          return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
        };
        uint16_t code = 0;
        if (r(14.2, 16.1, 15.3) < 13.4) code = 1;
        if (r(33.1, 12.3, 10.2) < 6.2) code = 2;
        const double hollow = r(31.0, 29.5, 24.0);
        if (hollow < 9.3 && hollow > 5.1) code = 3;
        if (x < 6 && z > 20) code = 4;  // off the faces x = 0 and z = 35
        At(v, x, y, z) = code;
      }
    }
  }
  Count_Voxels(v);
  ASSERT_GT(v.structures[0].voxels, 9000);
  ASSERT_GT(v.structures[1].voxels, 900);
  const Label_Surfaces surfaces = Extract_Label_Surfaces(v, std::vector<char>(4, 1));
  Expect_Sound(v, surfaces, 2, "shapes", /*overlap=*/false);
  // Smoothing keeps what each encloses, and the seams stay closed.
  Label_Surfaces smoothed = surfaces;
  Smooth_Label_Surfaces(smoothed, 4, 0.5);
  const std::vector<double> before = Structure_Volumes(surfaces, 4);
  const std::vector<double> after = Structure_Volumes(smoothed, 4);
  for (int s = 0; s < 4; ++s) EXPECT_NEAR(after[s], before[s], 0.005 * before[s]) << s;
  Expect_Sound(v, smoothed, 0.02 * 9000, "smoothed shapes", /*overlap=*/false);
  const Mesh hollow = Structure_Mesh(surfaces, 2);
  const Solids solids = Find_Solids(hollow, Build_Topology(hollow));
  EXPECT_EQ(solids.shells.size(), 2u);
  EXPECT_EQ(solids.solid_volume.size(), 1u);
  // Only wanted structures are traced; the others are background.
  const Label_Surfaces one = Extract_Label_Surfaces(v, {0, 1, 0, 0});
  for (size_t t = 0; t < one.inner.size(); ++t) {
    ASSERT_EQ(one.inner[t], 1);
    ASSERT_EQ(one.outer[t], kBackground);
  }
}

}  // namespace
}  // namespace orvex::test
