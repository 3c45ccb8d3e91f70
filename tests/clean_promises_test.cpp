// What the clean-up promises, on the files it writes: every combination of
// smoothing, decimation and islands, in every format, on small solids made
// to break it (a slot and a gap of one and two voxels that smoothing closes,
// thin rods, nested shells, cavities of one to eight voxels), each file read
// back by another reader and checked against its report and an independent
// self-intersection test; then the pieces on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <vtkDICOMCTGenerator.h>
#include <vtkDICOMWriter.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPointData.h>

#include "mesh/clean.h"
#include "mesh/decimate.h"
#include "mesh/intersections.h"
#include "mesh/measure.h"
#include "mesh/move.h"
#include "mesh/solids.h"
#include "mesh/undo.h"
#include "mesh_fixtures.h"
#include "orvex/convert.h"
#include "read_back.h"
#include "self_intersections.h"
#include "support.h"

namespace orvex::test {
namespace {

// Inside the solid at voxel (i, j, k)?
using Voxels = std::function<bool(int i, int j, int k)>;

// A CT series of 1 mm voxels: 1000 HU inside the solid, -1000 outside.
void Write_Solid(const std::string& folder, const Voxels& inside, int nx, int ny, int nz) {
  vtkNew<vtkImageData> image;
  image->SetDimensions(nx, ny, nz);
  image->SetSpacing(1, 1, 1);
  image->AllocateScalars(VTK_SHORT, 1);
  auto* value = static_cast<short*>(image->GetScalarPointer());
  for (int k = 0; k < nz; ++k) {
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) *value++ = inside(i, j, k) ? 1000 : -1000;
    }
  }
  vtkNew<vtkDICOMCTGenerator> ct;
  vtkNew<vtkDICOMWriter> writer;
  writer->SetGenerator(ct);
  writer->SetInputData(image);
  writer->SetFilePrefix((folder + "/s").c_str());
  writer->SetFilePattern("%s%04d.dcm");
  writer->Write();
  ASSERT_EQ(writer->GetErrorCode(), 0u);
}

struct Solid {
  const char* name;
  Voxels inside;
  int nx, ny, nz;
  int keep;  // orvex_keep: half of them keep the largest component
};

bool In(int v, int low, int high) { return v >= low && v <= high; }

std::vector<Solid> Solids_That_Break_Things() {
  // A U of two plates two voxels thick around a slot `gap` voxels wide.
  const auto slot = [](int gap) {
    return [gap](int i, int j, int k) {
      if (!In(i, 3, 22) || !In(k, 3, 12)) return false;
      return In(j, 3, 4) || In(j, 5 + gap, 6 + gap) || (In(i, 3, 5) && In(j, 3, 6 + gap));
    };
  };
  return {
      {"slot of one voxel", slot(1), 26, 12, 16, ORVEX_KEEP_LARGEST},
      {"slot of two voxels", slot(2), 26, 13, 16, ORVEX_KEEP_ALL},
      {"rods", [](int i, int j, int k) {
         // A frame of rods one and two voxels thick, one voxel apart.
         const bool x_rod = In(j, 4, 5) && (In(k, 4, 4) || In(k, 6, 7));
         const bool y_rod = In(i, 4, 4) && In(k, 4, 7);
         const bool z_rod = In(i, 6, 7) && In(j, 4, 5);
         return In(i, 3, 18) && In(j, 3, 16) && In(k, 3, 12) && (x_rod || y_rod || z_rod);
       },
       22, 20, 16, ORVEX_KEEP_LARGEST},
      {"nested shells", [](int i, int j, int k) {
         const double r = std::sqrt((i - 11.3) * (i - 11.3) + (j - 10.8) * (j - 10.8) +
                                    (k - 9.6) * (k - 9.6));
         return r < 8.2 ? (r > 5.6 || r < 2.9) : (i == 20 && j == 20 && k == 3);
       },
       23, 23, 20, ORVEX_KEEP_ALL},
      {"cavities of 1 to 8 voxels", [](int i, int j, int k) {
         if (!In(i, 2, 23) || !In(j, 2, 11) || !In(k, 2, 9)) return false;
         const bool one = i == 5 && j == 6 && k == 5;
         const bool two = In(i, 9, 10) && j == 6 && k == 5;
         const bool three = (i == 13 && j == 6 && In(k, 5, 6)) || (i == 14 && j == 6 && k == 5);
         const bool four = In(i, 17, 18) && In(j, 5, 6) && k == 6;
         const bool eight = In(i, 20, 21) && In(j, 5, 6) && In(k, 4, 5);
         return !(one || two || three || four || eight);
       },
       26, 14, 12, ORVEX_KEEP_LARGEST},
  };
}

struct Shell_Signs {
  int64_t outer = 0, cavities = 0;
};

Shell_Signs Count_Shells(const Mesh& mesh) {
  Shell_Signs signs;
  for (const Shell& shell : Find_Shells(mesh, Build_Topology(mesh)).shells) {
    if (!shell.closed) continue;
    (shell.volume > 0 ? signs.outer : signs.cavities) += 1;
  }
  return signs;
}

int64_t Intersections_Of(const Mesh& mesh) {
  const int64_t independent = Independent_Intersection_Count(mesh);
  return independent >= 0 ? independent : static_cast<int64_t>(Find_Intersections(mesh).size());
}

TEST(Clean_Promises, EveryOptionCombinationWritesWhatItsReportSays) {
  const char* const kFormats[] = {"stl", "obj", "ply", "3mf"};
  int combination = 0;
  for (const Solid& solid : Solids_That_Break_Things()) {
    SCOPED_TRACE(solid.name);
    TempDir dir;
    Write_Solid(dir.path(), solid.inside, solid.nx, solid.ny, solid.nz);
    {
      const int keep = solid.keep;
      orvex_convert_options options;
      orvex_convert_options_init(&options);
      options.extract = ORVEX_EXTRACT_ISO;
      options.iso = 0;
      options.keep = keep;
      // The surface as extracted: what smoothing and decimation start from.
      orvex_report plain;
      orvex_report_init(&plain);
      ASSERT_EQ(orvex_convert(dir.path().c_str(), (dir / "plain.stl").c_str(), &options, &plain),
                ORVEX_OK)
          << plain.message;
      const Mesh extracted = Read_Model(dir / "plain.stl");
      const Shell_Signs before = Count_Shells(extracted);
      for (double smooth : {0.0, 0.5, 1.0}) {
        for (double decimate : {1.0, 0.3, 0.05}) {
          const std::string format = kFormats[combination++ % 4];
          SCOPED_TRACE("keep " + std::to_string(keep) + " smooth " + std::to_string(smooth) +
                       " decimate " + std::to_string(decimate) + " " + format);
          options.smooth = smooth;
          options.decimate = decimate;
          // A bound on every other decimation: a voxel's diagonal, which
          // smoothing at 0.5 keeps to.
          options.max_error_mm =
              decimate < 1 && smooth < 1 && combination % 2 == 0 ? std::sqrt(3.0) : 0.0;
          const std::string path = dir / ("model." + format);
          orvex_report report;
          orvex_report_init(&report);
          ASSERT_EQ(orvex_convert(dir.path().c_str(), path.c_str(), &options, &report), ORVEX_OK)
              << report.message;
          const Mesh written = Read_Model(path);
          const Mesh_Measures m = Measure(written);
          // The report is the file's.
          EXPECT_EQ(report.triangles, m.triangles);
          EXPECT_EQ(report.vertices, m.vertices);
          EXPECT_EQ(report.components, m.components);
          EXPECT_EQ(report.boundary_edges, m.boundary_edges);
          EXPECT_EQ(report.nonmanifold_edges, m.nonmanifold_edges);
          EXPECT_EQ(report.closed, m.closed ? 1 : 0);
          EXPECT_STREQ(report.notes, m.reason.c_str());
          // A closed 2-manifold, outward, no zero-area triangle, through
          // nothing: a valid solid.
          EXPECT_EQ(m.reason, "");
          EXPECT_EQ(report.self_intersections, 0);
          EXPECT_EQ(Intersections_Of(written), 0);
          // No component merged, split or left behind; no shell turned
          // over; a cavity kept or removed whole and counted.
          EXPECT_EQ(m.components, keep == ORVEX_KEEP_LARGEST ? 1 : plain.components);
          const Shell_Signs after = Count_Shells(written);
          EXPECT_EQ(after.outer, before.outer);
          EXPECT_EQ(after.cavities + report.cavities_removed, before.cavities);
          EXPECT_EQ(report.cavities_removed > 0, report.cavities_removed_mm3 > 0);
          if (smooth == 0) EXPECT_EQ(report.cavities_removed, 0);
          // The error bound; without one, the figure is no larger than a
          // voxel's diagonal up to smoothing at 0.5.
          if (options.max_error_mm > 0) EXPECT_LE(report.max_error_mm, options.max_error_mm);
          if (smooth <= 0.5) EXPECT_LE(report.max_error_mm, std::sqrt(3.0));
        }
      }
    }
  }
}

// ------------------------------------------------------------ the pieces

TEST(Clean_Promises, TinyCavitiesStayCavitiesOrGoWholeWithTheirVolume) {
  // Cavities of 1 to 8 voxels in a block, as a mask contoured at 0.5.
  const Field cavities = [](double x, double y, double z) {
    const auto in = [](double v, double low, double high) { return v >= low && v <= high; };
    if (!(in(x, -10, 10) && in(y, -4, 4) && in(z, -4, 4))) return 1.0;
    const bool one = std::round(x) == -7 && std::round(y) == 0 && std::round(z) == 0;
    const bool two = in(x, -3.5, -1.5) && std::round(y) == 0 && std::round(z) == 0;
    const bool eight = in(x, 2.5, 4.5) && in(y, -0.5, 1.5) && in(z, -0.5, 1.5);
    return one || two || eight ? 1.0 : -1.0;
  };
  const Mesh original = Contour(Sampled(cavities, 13, 1), 0);
  const Solids was = Find_Shells(original, Build_Topology(original));
  double all_cavities = 0;
  int64_t count = 0;
  for (const Shell& shell : was.shells) {
    if (shell.volume < 0) all_cavities -= shell.volume, ++count;
  }
  ASSERT_EQ(count, 3);
  for (double smooth : {0.5, 1.0}) {
    for (double decimate : {1.0, 0.2}) {
      SCOPED_TRACE(std::to_string(smooth) + " " + std::to_string(decimate));
      Mesh mesh = original;
      Clean_Options options;
      options.smooth = smooth;
      options.decimate = decimate;
      const Clean_Result result = Clean_Mesh(mesh, options, {});
      ASSERT_EQ(result.status, Clean_Status::kDone);
      const Solids now = Find_Shells(mesh, Build_Topology(mesh));
      double kept = 0;  // the kept cavities' volume before smoothing
      int64_t left = 0;
      for (const Shell& shell : now.shells) {
        EXPECT_TRUE(shell.closed);
        if (shell.volume > 0) continue;
        ++left;
        // Matched to the cavity it was by where it lies.
        for (const Shell& old : was.shells) {
          const float* b = shell.bounds.data();
          const float centre[3] = {(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
          bool inside = old.volume < 0;
          for (int k = 0; k < 3; ++k) {
            inside = inside && centre[k] >= old.bounds[2 * k] && centre[k] <= old.bounds[2 * k + 1];
          }
          if (inside) kept -= old.volume;
        }
      }
      EXPECT_EQ(left + result.cavities_removed, count);
      EXPECT_NEAR(result.cavities_removed_mm3, all_cavities - kept, 1e-9 * all_cavities);
      EXPECT_EQ(result.measures.components, 1);
      EXPECT_EQ(result.measures.reason, "");
      EXPECT_EQ(result.self_intersections, 0);
      EXPECT_EQ(Find_Intersections(mesh).size(), 0u);
    }
  }
}

TEST(Clean_Promises, DecimatedTrianglesAreThoseWhoseCornersWentApart) {
  // The vertex map undoing relies on: the result's triangles are exactly
  // the mesh's whose corners went into three different vertices.
  for (const Field& field : {Field(Ball(0.2, 0.1, -0.3, 7.3)), Field(Torus(8.1, 2.7)),
                             Minus(Ball(0, 0, 0, 9.2), Ball(0.5, 0, 0, 6.1))}) {
    const Mesh fine = Shape(field, 13, 0.7);
    Mesh model;
    Topology topology;
    Decimate_Map decimated;
    Decimate_Limits limits;
    limits.target_triangles = static_cast<int64_t>(fine.Triangle_Count() / 10);
    Decimate(fine, Build_Topology(fine), limits, &model, &topology, &decimated);
    const Large_Vector<int32_t>& map = decimated.vertex;
    ASSERT_EQ(map.size(), fine.Vertex_Count());
    std::vector<std::array<int32_t, 3>> expected, got;
    const auto canonical = [](int32_t a, int32_t b, int32_t c) {
      // Rotated to start at the lowest corner: the winding is kept.
      if (b < a && b < c) return std::array<int32_t, 3>{b, c, a};
      if (c < a && c < b) return std::array<int32_t, 3>{c, a, b};
      return std::array<int32_t, 3>{a, b, c};
    };
    for (size_t t = 0; t < fine.Triangle_Count(); ++t) {
      const int32_t a = map[fine.triangles[3 * t]], b = map[fine.triangles[3 * t + 1]],
                    c = map[fine.triangles[3 * t + 2]];
      if (a != b && b != c && c != a) expected.push_back(canonical(a, b, c));
    }
    for (size_t t = 0; t < model.Triangle_Count(); ++t) {
      got.push_back(canonical(model.triangles[3 * t], model.triangles[3 * t + 1],
                              model.triangles[3 * t + 2]));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
}

TEST(Clean_Promises, UndoingRebuildsABrokenModelWhereItIsBroken) {
  const Mesh fine = Shape(Ball(0, 0, 0, 7.3), 10, 0.6);
  Mesh model;
  Topology topology;
  Decimate_Map map;
  Decimate_Limits limits;
  limits.target_triangles = static_cast<int64_t>(fine.Triangle_Count() / 10);
  Decimate(fine, Build_Topology(fine), limits, &model, &topology, &map);
  ASSERT_EQ(std::count(map.interior.begin(), map.interior.end(), 1),
            static_cast<long>(fine.Vertex_Count()));
  // Nothing broken: the model is left as it is.
  {
    Mesh same = model;
    Topology same_topology = topology;
    const Undo_Result kept = Undo_Where_Broken(same, same_topology, {fine, fine.points, map.interior, map.vertex});
    EXPECT_FALSE(kept.changed);
    EXPECT_EQ(same.points, model.points);
    EXPECT_EQ(same.triangles, model.triangles);
  }
  // One vertex pushed through the ball and out past its far side: its
  // triangles cross the surface there.
  for (int k = 0; k < 3; ++k) model.points[k] *= -1.3f;
  ASSERT_FALSE(Find_Intersections(model).empty());
  const Undo_Result undone = Undo_Where_Broken(model, topology, {fine, fine.points, map.interior, map.vertex});
  EXPECT_TRUE(undone.changed);
  EXPECT_EQ(undone.pairs_left, 0);
  EXPECT_GT(undone.collapses_undone, 0);
  EXPECT_LT(undone.collapses_undone, 40);  // around the broken place only
  EXPECT_EQ(Find_Intersections(model).size(), 0u);
  EXPECT_EQ(Measure(model).reason, "");
}

TEST(Clean_Promises, RoundingOfAMoveNeitherFlattensNorJoins) {
  // A sliver whose apex lies a micrometre off its base: moved by 300 mm,
  // where floats lie 30 micrometres apart, rounding puts it on the base.
  Mesh mesh = Built({0, 0, 0, 10, 0, 0, 5, 1e-6f, 0, 5, -2, 4}, {0, 2, 1, 0, 1, 3, 1, 2, 3, 2, 0, 3});
  ASSERT_EQ(Measure(mesh).reason, "");
  const Moved_Mesh moved = Move_Points(mesh, {300, 300, 300}, {0, 0, 0});
  EXPECT_EQ(moved.zero_area, 0);
  EXPECT_EQ(moved.pairs, 0);
  EXPECT_EQ(Measure(mesh).reason, "");
  // Every point within one float of its exact place.
  const float exact_apex_y = static_cast<float>(300 + 1e-6);
  EXPECT_EQ(mesh.points[7], std::nextafter(exact_apex_y, 1e9f));
  // Points made equal by rounding are joined as a reader joins them.
  Mesh two = Built({1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1}, {0, 2, 3, 1, 3, 2});
  EXPECT_TRUE(Join_Equal_Points(two));
  EXPECT_EQ(two.Vertex_Count(), 3u);
  EXPECT_FALSE(Join_Equal_Points(two));
}

TEST(Clean_Promises, RealSeriesWriteValidSolids) {
  struct Case {
    const char* series;
    std::vector<const char*> arguments;
  };
  const Case cases[] = {
      {"ct-abdomen-j2k-20", {"--iso", "300", "--keep", "largest", "--smooth", "0.5", "--decimate", "0.1"}},
      {"ct-abdomen-j2k-20", {"--preset", "bone", "--smooth", "0.5", "--decimate", "0.3"}},
  };
  for (const Case& c : cases) {
    const std::string folder = std::string(ORVEX_SHARED_DATA) + "/" + c.series;
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no " << folder;
    SCOPED_TRACE(c.series);
    TempDir out;
    orvex_convert_options options;
    orvex_convert_options_init(&options);
    const std::string what = c.arguments[0];
    if (what == "--iso") {
      options.extract = ORVEX_EXTRACT_ISO;
      options.iso = std::atof(c.arguments[1]);
    } else {
      options.extract = ORVEX_EXTRACT_PRESET;
      options.preset = c.arguments[1];
    }
    for (size_t i = 2; i + 1 < c.arguments.size(); i += 2) {
      const std::string name = c.arguments[i];
      if (name == "--keep") options.keep = ORVEX_KEEP_LARGEST;
      if (name == "--smooth") options.smooth = std::atof(c.arguments[i + 1]);
      if (name == "--decimate") options.decimate = std::atof(c.arguments[i + 1]);
    }
    orvex_report report;
    orvex_report_init(&report);
    ASSERT_EQ(orvex_convert(folder.c_str(), (out / "m.3mf").c_str(), &options, &report), ORVEX_OK)
        << report.message;
    const Mesh written = Read_Model(out / "m.3mf");
    const Mesh_Measures m = Measure(written);
    EXPECT_EQ(m.reason, "");
    EXPECT_EQ(report.vertices, m.vertices);
    EXPECT_EQ(report.components, m.components);
    EXPECT_EQ(report.self_intersections, 0);
    EXPECT_EQ(Intersections_Of(written), 0);
    if (options.keep == ORVEX_KEEP_LARGEST) EXPECT_EQ(m.components, 1);
  }
}

// A segmentation's structures, smoothed together and decimated piece by
// piece between each pair of them, each read back from its own file.
TEST(Clean_Promises, RealLabelMapStructuresNeverPassThroughThemselves) {
  const std::string map = std::string(ORVEX_SHARED_DATA) + "/ct-abdomen-j2k-20-labels.nii.gz";
  if (!std::filesystem::exists(map)) GTEST_SKIP() << "no " << map;
  const std::array<double, 2> cases[] = {{0.5, 1}, {0, 0.1}, {1, 0.02}};  // smooth, decimate
  for (const auto& [smooth, decimate] : cases) {
    SCOPED_TRACE("smooth " + std::to_string(smooth) + " decimate " + std::to_string(decimate));
    TempDir out;
    orvex_convert_options options;
    orvex_convert_options_init(&options);
    options.smooth = smooth;
    options.decimate = decimate;
    options.split = 1;
    orvex_report report;
    orvex_report_init(&report);
    ASSERT_EQ(orvex_convert(map.c_str(), (out / "s").c_str(), &options, &report), ORVEX_OK)
        << report.message;
    EXPECT_EQ(report.self_intersections, 0);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out / "s")) {
      SCOPED_TRACE(entry.path().filename().string());
      const Mesh written = Read_Model(entry.path());
      EXPECT_EQ(Measure(written).reason, "");
      EXPECT_EQ(Intersections_Of(written), 0);
      ++files;
    }
    EXPECT_GT(files, 20);
    orvex_report_free(&report);
  }
}

}  // namespace
}  // namespace orvex::test
