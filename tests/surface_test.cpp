// The model: where it lies, whether it is a closed outward-facing surface of
// the right size, and how it reaches the disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "call.h"
#include "phantom/phantom.h"
#include "stl.h"
#include "support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
namespace ph = phantom;
using test::TempDir;
using test::Triangle;
using Lines = std::vector<std::string>;

using Call = test::Outcome;

// Run times depend on the machine: the timing lines' figures become "N".
Lines Timeless(Lines lines) {
  for (std::string& line : lines) {
    const auto colon = line.find("Processing Time : ");
    const auto sec = line.rfind("  sec");
    if (colon != std::string::npos && sec != std::string::npos) {
      line = line.substr(0, colon) + "Processing Time : N  sec";
    }
  }
  return lines;
}

Call Model(const std::string& series, const std::string& out,
           const std::string& name, bool auto_mode, int iso) {
  return test::Call_Orvex(series, out, name, auto_mode, iso);
}

// A phantom written once for all tests of this file.
const std::string& Series() {
  static TempDir dir;
  static const std::string folder = [] {
    std::string error;
    EXPECT_TRUE(ph::Write_Phantom(ph::Options(), dir / "series", &error))
        << error;
    return dir / "series";
  }();
  return folder;
}

// The three numbers of a centre line such as "x1: 1.5, y1: -2, z1: 0".
std::array<double, 3> Centre(const Lines& console, const std::string& label) {
  for (const std::string& line : console) {
    if (line.rfind(label, 0) != 0) continue;
    std::array<double, 3> c{};
    std::string format = label + "%lf, %*[^:]: %lf, %*[^:]: %lf";
    EXPECT_EQ(std::sscanf(line.c_str(), format.c_str(), &c[0], &c[1], &c[2]), 3)
        << line;
    return c;
  }
  ADD_FAILURE() << "no line " << label;
  return {};
}

using Vec = std::array<double, 3>;
Vec Sub(const test::Vertex& a, const test::Vertex& b) {
  return {double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
}
Vec Cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}
double Norm(const Vec& a) {
  return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

TEST(Surface, ModelIsValidBinaryStlCentredAsTheLinesSay) {
  TempDir out;
  const Call call = Model(Series(), out.path(), "model", false, 620);
  ASSERT_TRUE(call.result);
  const test::Stl stl = test::Read_Stl(out / "model.stl");
  ASSERT_TRUE(stl.valid);
  ASSERT_FALSE(stl.triangles.empty());

  // The volume centre is the centre of the image's grid, not of the surface.
  const ph::Options options;
  const auto volume = Centre(call.console, "volume_x: ");
  EXPECT_DOUBLE_EQ(volume[0], (options.columns - 1) * options.pixel_spacing / 2);
  EXPECT_DOUBLE_EQ(volume[1], (options.rows - 1) * options.pixel_spacing / 2);
  EXPECT_DOUBLE_EQ(volume[2], (options.slices - 1) * options.slice_spacing / 2);
  // The two half-turns negate y and z of the centred surface.
  const auto first = Centre(call.console, "x1: ");
  const auto final_centre = Centre(call.console, "rotate_x: ");
  EXPECT_NEAR(final_centre[0], first[0], 1e-3);
  EXPECT_NEAR(final_centre[1], -first[1], 1e-3);
  EXPECT_NEAR(final_centre[2], -first[2], 1e-3);
  // The final centre is the centre of what is in the file.
  Vec low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
  for (const Triangle& t : stl.triangles) {
    for (const test::Vertex& v : t) {
      for (int a = 0; a < 3; ++a) {
        low[a] = std::min(low[a], double(v[a]));
        high[a] = std::max(high[a], double(v[a]));
      }
    }
  }
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR((low[a] + high[a]) / 2, final_centre[a], 1e-3) << a;
  }
}

// The test a surgeon cares about: left is left, anterior is anterior, up is
// up. Each marker sphere must land at its patient position (LPS) less the
// volume centre, within half a voxel; a mirrored or turned model misses by
// centimetres.
TEST(Surface, MarkersLandAtTheirPatientPositionsRelativeToTheVolumeCentre) {
  TempDir out;
  // Midway between tissue and marker: markers and inserts, no shell.
  ASSERT_TRUE(Model(Series(), out.path(), "model", false, 1520).result);
  const test::Stl stl = test::Read_Stl(out / "model.stl");
  const ph::Options options;
  const double half_voxel =
      std::min(options.pixel_spacing, options.slice_spacing) / 2;
  const ph::Point centre = ph::Volume_Centre();

  for (const ph::Marker& marker : ph::Markers()) {
    SCOPED_TRACE(marker.name);
    const Vec expected{marker.lps[0] - centre[0], marker.lps[1] - centre[1],
                       marker.lps[2] - centre[2]};
    // Area-weighted centroid of the surface around the expected place.
    double area = 0;
    Vec sum{0, 0, 0};
    for (const Triangle& t : stl.triangles) {
      Vec mid;
      for (int a = 0; a < 3; ++a) mid[a] = (double(t[0][a]) + t[1][a] + t[2][a]) / 3;
      const Vec offset{mid[0] - expected[0], mid[1] - expected[1],
                       mid[2] - expected[2]};
      if (Norm(offset) > marker.radius + 2 * options.slice_spacing) continue;
      const double a = Norm(Cross(Sub(t[1], t[0]), Sub(t[2], t[0]))) / 2;
      area += a;
      for (int k = 0; k < 3; ++k) sum[k] += a * mid[k];
    }
    ASSERT_GT(area, 0) << "no surface where the marker belongs";
    const Vec found{sum[0] / area, sum[1] / area, sum[2] / area};
    const Vec miss{found[0] - expected[0], found[1] - expected[1],
                   found[2] - expected[2]};
    EXPECT_LT(Norm(miss), half_voxel)
        << "found at " << found[0] << ", " << found[1] << ", " << found[2];
  }
}

// Midway between tissue and bone the surface is the shell's two walls plus
// the dense spheres: closed surfaces inside the volume. Every edge must be
// shared by exactly two facets, used once in each direction, and the facets
// must face outward and enclose the analytic volume.
TEST(Surface, ClosedPartsAreWatertightOutwardAndOfTheRightVolume) {
  TempDir out;
  ASSERT_TRUE(Model(Series(), out.path(), "model", false, 620).result);
  const test::Stl stl = test::Read_Stl(out / "model.stl");

  std::map<std::pair<test::Vertex, test::Vertex>, int> directed;
  double volume = 0;
  for (const Triangle& t : stl.triangles) {
    for (int e = 0; e < 3; ++e) ++directed[{t[e], t[(e + 1) % 3]}];
    const Vec a{t[0][0], t[0][1], t[0][2]};
    const Vec bc = Cross({t[1][0], t[1][1], t[1][2]}, {t[2][0], t[2][1], t[2][2]});
    volume += (a[0] * bc[0] + a[1] * bc[1] + a[2] * bc[2]) / 6;
  }
  size_t open_or_reused = 0;
  for (const auto& [edge, count] : directed) {
    const auto reverse = directed.find({edge.second, edge.first});
    if (count != 1 || reverse == directed.end() || reverse->second != 1) {
      ++open_or_reused;
    }
  }
  EXPECT_EQ(open_or_reused, 0u);
  const double analytic = ph::Enclosed_Volume(ph::Options(), 620);
  EXPECT_GT(volume, 0) << "facets face inward";
  EXPECT_NEAR(volume, analytic, 0.02 * analytic);
}

// An iso-value above the image maximum: every line is written, no file is,
// and the model an earlier call left under the same name is removed, so
// that it is not taken for this call's.
TEST(Surface, EmptySurfaceWritesNoFileAndRemovesTheEarlierModel) {
  TempDir out;
  ASSERT_TRUE(Model(Series(), out.path(), "model", false, 620).result);

  const Call call = Model(Series(), out.path(), "model", false, 5000);
  EXPECT_FALSE(call.result);
  EXPECT_FALSE(fs::exists(out / "model.stl"));
  const Lines log = Timeless(call.log);
  const Lines log_tail(log.end() - 7, log.end());
  EXPECT_EQ(log_tail, (Lines{"Manually Modeling Mode", "set_value = 5000",
                             "No model written", "End 3D Modeling : 568",
                             "Modeling Processing Time : N  sec",
                             "Earlier model removed",
                             "3D Modeling Total Processing Time : N  sec"}));
  for (const char* label : {"volume_x: ", "x1: ", "rotate_x: "}) {
    Centre(call.console, label);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()),
                          fs::directory_iterator()),
            1);
  // Without an earlier model there is nothing to say.
  const Call again = Model(Series(), out.path(), "model", false, 5000);
  EXPECT_EQ(Timeless(again.log).end()[-2], "Modeling Processing Time : N  sec");
}

// Where the model goes, for the names a host may pass.
TEST(Surface, ModelPathIsFolderThenBaseNameThenStl) {
  struct Case {
    std::string folder, name, file;  // file: where the model lands, or ""
    bool make_subfolder;
  };
  const Case cases[] = {
      {"out/", "model", "out/model.stl", false},
      {"out", "model.stl", "out/model.stl.stl", false},
      {"out", "", "out/.stl", false},
      {"out", "sub/model", "", false},
      {"out", "sub/model", "out/sub/model.stl", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " + " + c.name);
    TempDir dir;
    if (c.make_subfolder) fs::create_directories(dir / "out/sub");
    const Call call = Model(Series(), dir / c.folder, c.name, false, 620);
    EXPECT_EQ(call.result, !c.file.empty());
    if (!c.file.empty()) {
      EXPECT_TRUE(test::Read_Stl(dir / c.file).valid);
    }
    // Nothing besides the run log and the model, no temporary left over.
    size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
      entries += e.is_regular_file();
    }
    EXPECT_EQ(entries, c.file.empty() ? 1u : 2u);
  }
}

TEST(Surface, RealSeriesRunsThroughAndModelsAtAManualValue) {
  const std::string series =
      std::string(ORVEX_SHARED_DATA) + "/ct-head-phantom-5mm";
  if (!fs::is_directory(series)) GTEST_SKIP() << "no real data at " << series;
  TempDir out;
  // Automatic: no row of the tables fits this phantom, and the fallback
  // value lies above its brightest voxel (782), so nothing is written.
  const Call automatic = Model(series, out.path(), "head", true, 0);
  EXPECT_FALSE(automatic.result);
  EXPECT_EQ(Timeless(automatic.log),
            (Lines{"Read Dicom: 23", "In Read_Dicom Function: 54",
                   "source_Max = 782", "source_Min = -1024",
                   "source_Avg = -830.606", "source_StdDev = 401.53",
                   "Start 3D Modeling : 170", "Automatic Modeling Mode",
                   "Normal Dicom", "select any case", "set_value = 1300",
                   "No model written", "End 3D Modeling : 568",
                   "Modeling Processing Time : N  sec",
                   "3D Modeling Total Processing Time : N  sec"}));

  const Call manual = Model(series, out.path(), "head", false, 300);
  EXPECT_TRUE(manual.result);
  const test::Stl stl = test::Read_Stl(out / "head.stl");
  ASSERT_TRUE(stl.valid);
  EXPECT_GT(stl.triangles.size(), 100000u);
}

}  // namespace
}  // namespace orvex
