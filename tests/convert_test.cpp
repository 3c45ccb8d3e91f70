// The conversion behind the C interface: series choice, what is extracted,
// frames, formats read back by other readers, the report against an
// independent count, progress and cancelling.
#include <gtest/gtest.h>

#include <Model/COM/NMR_DLLInterfaces.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vtkFeatureEdges.h>
#include <vtkMassProperties.h>
#include <vtkOBJReader.h>
#include <vtkPLYReader.h>
#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSmartPointer.h>
#include <vtkTriangleFilter.h>

#include "orvex/convert.h"
#include "phantom_folder.h"
#include "read_back.h"
#include "stl.h"
#include "support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
namespace ph = phantom;
using test::TempDir;

struct Converted {
  orvex_status status;
  orvex_report report;
};

Converted Convert(const std::string& folder, const std::string& output,
                  const orvex_convert_options& options) {
  Converted c;
  orvex_report_init(&c.report);
  c.status = orvex_convert(folder.c_str(), output.c_str(), &options, &c.report);
  return c;
}

orvex_convert_options Iso(double value) {
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = ORVEX_EXTRACT_ISO;
  options.iso = value;
  return options;
}

orvex_convert_options Range(double lower, double upper) {
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = ORVEX_EXTRACT_RANGE;
  options.range[0] = lower;
  options.range[1] = upper;
  return options;
}

// The default phantom (64x64x40, 4 mm pixels, 5 mm slices), written once.
const std::string& Phantom() {
  static TempDir dir;
  static const std::string folder = [] {
    test::Write_Series(ph::Options{}, dir / "series");
    return dir / "series";
  }();
  return folder;
}

// Facts of a model file as the toolkit's readers see it, no code of ours.
struct Independent {
  vtkIdType triangles = 0;
  double volume = 0, area = 0;
  vtkIdType boundary_edges = 0, nonmanifold_edges = 0;
  double bounds[6] = {};
};

Independent Measure_Independently(vtkPolyData* read) {
  vtkNew<vtkTriangleFilter> triangles;
  triangles->SetInputData(read);
  triangles->Update();
  Independent facts;
  vtkPolyData* surface = triangles->GetOutput();
  facts.triangles = surface->GetNumberOfPolys();
  surface->GetBounds(facts.bounds);
  vtkNew<vtkMassProperties> mass;
  mass->SetInputData(surface);
  mass->Update();
  facts.volume = mass->GetVolume();
  facts.area = mass->GetSurfaceArea();
  const auto count_edges = [&](bool boundary) {
    vtkNew<vtkFeatureEdges> edges;
    edges->SetInputData(surface);
    edges->SetBoundaryEdges(boundary);
    edges->SetNonManifoldEdges(!boundary);
    edges->SetFeatureEdges(false);
    edges->SetManifoldEdges(false);
    edges->Update();
    return edges->GetOutput()->GetNumberOfLines();
  };
  facts.boundary_edges = count_edges(true);
  facts.nonmanifold_edges = count_edges(false);
  return facts;
}

template <typename Reader>
vtkSmartPointer<vtkPolyData> Read_With(const std::string& path) {
  vtkNew<Reader> reader;
  reader->SetFileName(path.c_str());
  reader->Update();
  return reader->GetOutput();
}

double Volume_Of(const std::vector<NMR::MODELMESHVERTEX>& v,
                 const std::vector<NMR::MODELMESHTRIANGLE>& t) {
  double volume = 0;
  for (const auto& tri : t) {
    const float* a = v[tri.m_nIndices[0]].m_fPosition;
    const float* b = v[tri.m_nIndices[1]].m_fPosition;
    const float* c = v[tri.m_nIndices[2]].m_fPosition;
    volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
               double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
               double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) / 6;
  }
  return volume;
}

// ---------------------------------------------------------------------------

// One surface, four formats: each read back by a reader of its own gives the
// triangles and the volume of the binary STL, and the report's figures are
// those of the file.
TEST(Convert, EveryFormatReadsBackAsTheSameSurface) {
  TempDir out;
  const orvex_convert_options options = Iso(620);  // the shell and the inserts
  const Converted stl = Convert(Phantom(), out / "m.stl", options);
  ASSERT_EQ(stl.status, ORVEX_OK) << stl.report.message;
  const Independent reference =
      Measure_Independently(Read_With<vtkSTLReader>(out / "m.stl"));
  ASSERT_GT(reference.triangles, 0);
  EXPECT_EQ(stl.report.triangles, reference.triangles);
  EXPECT_NEAR(stl.report.volume_mm3, reference.volume, 1e-6 * reference.volume);
  EXPECT_NEAR(stl.report.area_mm2, reference.area, 1e-6 * reference.area);
  EXPECT_EQ(stl.report.boundary_edges, reference.boundary_edges);
  EXPECT_EQ(stl.report.nonmanifold_edges, reference.nonmanifold_edges);
  EXPECT_TRUE(stl.report.closed);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(stl.report.bounds_mm[i], reference.bounds[i], 1e-4) << i;
  }

  struct Case {
    const char* name;
    vtkSmartPointer<vtkPolyData> (*read)(const std::string&);
  };
  const Case readers[] = {{"m.obj", &Read_With<vtkOBJReader>},
                          {"m.ply", &Read_With<vtkPLYReader>}};
  for (const Case& c : readers) {
    SCOPED_TRACE(c.name);
    const Converted r = Convert(Phantom(), out / c.name, options);
    ASSERT_EQ(r.status, ORVEX_OK) << r.report.message;
    const Independent facts = Measure_Independently(c.read(out / c.name));
    EXPECT_EQ(facts.triangles, reference.triangles);
    EXPECT_NEAR(facts.volume, reference.volume, 1e-6 * reference.volume);
  }

  orvex_convert_options ascii = options;
  ascii.ascii = 1;
  ASSERT_EQ(Convert(Phantom(), out / "text.stl", ascii).status, ORVEX_OK);
  EXPECT_EQ(test::Read_File(out / "text.stl").rfind("solid", 0), 0u);
  const Independent text =
      Measure_Independently(Read_With<vtkSTLReader>(out / "text.stl"));
  EXPECT_EQ(text.triangles, reference.triangles);
  EXPECT_NEAR(text.volume, reference.volume, 1e-4 * reference.volume);

  // 3MF: millimetres, one object, one build item, on the build plate.
  const Converted mf = Convert(Phantom(), out / "m.3mf", options);
  ASSERT_EQ(mf.status, ORVEX_OK) << mf.report.message;
  const Three_Mf package = Read_3mf(out / "m.3mf");
  ASSERT_TRUE(package.read);
  EXPECT_EQ(package.unit, static_cast<DWORD>(NMR::MODELUNIT_MILLIMETER));
  EXPECT_EQ(package.objects, 1);
  EXPECT_EQ(package.build_items, 1);
  EXPECT_EQ(static_cast<vtkIdType>(package.triangles.size()), reference.triangles);
  EXPECT_NEAR(Volume_Of(package.vertices, package.triangles), reference.volume,
              1e-4 * reference.volume);
  float low[3] = {INFINITY, INFINITY, INFINITY};
  for (const auto& v : package.vertices) {
    for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], v.m_fPosition[a]);
  }
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(low[a], 0.0f) << "axis " << a;
    // The report says how the model was moved there.
    EXPECT_NEAR(mf.report.translation_mm[a], -reference.bounds[2 * a], 1e-3);
    EXPECT_EQ(mf.report.bounds_mm[2 * a], 0.0);
  }
}

// A folder with two series of different slice counts and spacings and a
// file that is no image: the listing shows both, and each, chosen by UID or
// by number, gives the model of that series alone.
TEST(Convert, SeriesAreListedAndChosenByUidOrNumber) {
  TempDir dir;
  ph::Options thin = test::Small_Series("thin", 24, 32, 4);
  thin.slice_spacing = 5;
  ph::Options thick = test::Small_Series("thick", 10, 24, 9);
  thick.slice_spacing = 12;
  thick.series_description = "Thick";
  test::Write_Series(thin, dir / "both");
  test::Write_Series(thick, dir / "both");
  std::ofstream(dir / "both/notes.txt") << "not an image\n";
  test::Write_Series(thin, dir / "thin");
  test::Write_Series(thick, dir / "thick");

  orvex_series* list = nullptr;
  size_t count = 0;
  char message[256];
  ASSERT_EQ(orvex_list_series((dir / "both").c_str(), &list, &count, message,
                              sizeof message),
            ORVEX_OK);
  ASSERT_EQ(count, 2u);
  std::map<int, orvex_series> by_number;
  for (size_t i = 0; i < count; ++i) by_number[list[i].number] = list[i];
  orvex_free_series(list);
  ASSERT_TRUE(by_number.count(4) && by_number.count(9));
  const orvex_series& a = by_number[4];
  const orvex_series& b = by_number[9];
  EXPECT_EQ(a.slices, 24);
  EXPECT_EQ(b.slices, 10);
  EXPECT_EQ(a.columns, 32);
  EXPECT_EQ(b.rows, 24);
  EXPECT_DOUBLE_EQ(a.spacing_mm[2], 5.0);
  EXPECT_DOUBLE_EQ(b.spacing_mm[2], 12.0);
  EXPECT_NEAR(b.spacing_mm[0], 256.0 / 24, 1e-6);  // as the header writes it
  EXPECT_TRUE(a.is_default);
  EXPECT_FALSE(b.is_default);
  EXPECT_STREQ(b.description, "Thick");
  EXPECT_TRUE(a.hounsfield && b.hounsfield);
  EXPECT_FALSE(a.uneven_spacing || b.uneven_spacing);
  EXPECT_NEAR(a.tilt_deg, 0.0, 1e-9);

  // Each series alone, then chosen from the folder of both.
  for (const auto& [number, series] : by_number) {
    const std::string alone = number == 4 ? dir / "thin" : dir / "thick";
    ASSERT_EQ(Convert(alone, dir / "alone.stl", Iso(620)).status, ORVEX_OK);
    const std::string expected = test::Read_File(dir / "alone.stl");
    for (const std::string& key : {std::string(series.uid), std::to_string(number)}) {
      SCOPED_TRACE(key);
      orvex_convert_options options = Iso(620);
      options.series = key.c_str();
      const Converted c = Convert(dir / "both", dir / "chosen.stl", options);
      ASSERT_EQ(c.status, ORVEX_OK) << c.report.message;
      EXPECT_STREQ(c.report.series_uid, series.uid);
      EXPECT_EQ(test::Read_File(dir / "chosen.stl"), expected);
    }
  }
  orvex_convert_options missing = Iso(620);
  missing.series = "77";
  const Converted c = Convert(dir / "both", dir / "none.stl", missing);
  EXPECT_EQ(c.status, ORVEX_ERROR_ARGUMENT);
  // The message lists what the folder holds.
  EXPECT_NE(std::string(c.report.message).find(by_number[9].uid), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "none.stl"));
}

// A range traces the boundary of the voxels inside it: on the phantom's
// nested layers, [620, 2000] is the bony shell (and the thin rims where the
// denser inserts ramp through it), what lies above 620 less what lies above
// 2000. A preset is its range.
TEST(Convert, RangeEnclosesTheLayersBetweenItsEnds) {
  TempDir out;
  const ph::Options options;
  const Converted c = Convert(Phantom(), out / "shell.stl", Range(620, 2000));
  ASSERT_EQ(c.status, ORVEX_OK) << c.report.message;
  const double expected =
      ph::Enclosed_Volume(options, 620) - ph::Enclosed_Volume(options, 2000);
  EXPECT_NEAR(c.report.volume_mm3, expected, 0.03 * expected);
  EXPECT_TRUE(c.report.closed);

  for (size_t i = 0; i < orvex_preset_count(); ++i) {
    const char* name = nullptr;
    double lower = 0, upper = 0;
    ASSERT_TRUE(orvex_preset(i, &name, &lower, &upper));
    SCOPED_TRACE(name);
    orvex_convert_options preset;
    orvex_convert_options_init(&preset);
    preset.extract = ORVEX_EXTRACT_PRESET;
    preset.preset = name;
    const Converted p = Convert(Phantom(), out / "preset.stl", preset);
    const Converted r = Convert(Phantom(), out / "range.stl", Range(lower, upper));
    ASSERT_EQ(p.status, r.status);
    if (p.status != ORVEX_OK) continue;  // nothing of that tissue in a phantom
    EXPECT_STREQ(p.report.preset, name);
    EXPECT_EQ(test::Read_File(out / "preset.stl"), test::Read_File(out / "range.stl"));
  }
}

// The patient frame puts each marker sphere at its LPS position; the
// centred frame, as the Orvex call does, relative to the volume's centre.
TEST(Convert, FramesPutTheMarkersWhereThePatientHadThem) {
  const ph::Options options;
  const double half_voxel = std::min(options.pixel_spacing, options.slice_spacing) / 2;
  for (const int frame : {ORVEX_FRAME_PATIENT, ORVEX_FRAME_CENTRED}) {
    SCOPED_TRACE(frame == ORVEX_FRAME_PATIENT ? "patient" : "centred");
    TempDir out;
    orvex_convert_options o = Iso(2900);  // the markers alone
    o.frame = frame;
    ASSERT_EQ(Convert(Phantom(), out / "m.stl", o).status, ORVEX_OK);
    const test::Stl stl = test::Read_Stl(out / "m.stl");
    const ph::Point centre = ph::Volume_Centre();
    for (const ph::Marker& marker : ph::Markers()) {
      SCOPED_TRACE(marker.name);
      ph::Point expected = marker.lps;
      if (frame == ORVEX_FRAME_CENTRED) {
        for (int a = 0; a < 3; ++a) expected[a] -= centre[a];
      }
      double sum[3] = {0, 0, 0}, weight = 0;
      for (const test::Triangle& t : stl.triangles) {
        double mid[3], reach = 0;
        for (int a = 0; a < 3; ++a) {
          mid[a] = (double(t[0][a]) + t[1][a] + t[2][a]) / 3;
          reach += (mid[a] - expected[a]) * (mid[a] - expected[a]);
        }
        if (std::sqrt(reach) > marker.radius + 2 * options.slice_spacing) continue;
        for (int a = 0; a < 3; ++a) sum[a] += mid[a];
        weight += 1;
      }
      ASSERT_GT(weight, 0) << "no surface where the marker belongs";
      double miss = 0;
      for (int a = 0; a < 3; ++a) {
        miss += std::pow(sum[a] / weight - expected[a], 2);
      }
      EXPECT_LT(std::sqrt(miss), half_voxel);
    }
  }
}

// Closing on a volume that cuts the body on all six faces: closed, 2-manifold,
// outward, and the caps within one voxel beyond the faces, nowhere further.
TEST(Convert, SurfaceCutByEveryFaceIsCappedThere) {
  TempDir dir;
  ph::Options cut;
  cut.columns = 40;  // 160 mm across a body 208 mm wide
  cut.rows = 40;
  cut.slices = 20;   // 100 mm of a body 176 mm long
  test::Write_Series(cut, dir / "cut");
  for (const orvex_convert_options& options : {Iso(-500), Range(-500, 700)}) {
    const Converted c = Convert(dir / "cut", dir / "m.stl", options);
    ASSERT_EQ(c.status, ORVEX_OK) << c.report.message;
    EXPECT_TRUE(c.report.closed);
    EXPECT_EQ(c.report.boundary_edges, 0);
    EXPECT_EQ(c.report.nonmanifold_edges, 0);
    EXPECT_STREQ(c.report.notes, "");  // a 2-manifold with no zero-area facet
    EXPECT_GT(c.report.volume_mm3, 0);

    // The image volume's bounds in the patient frame: the grid's corners.
    const ph::Point first = ph::Voxel_Position(cut, 0, 0, 0);
    const ph::Point last =
        ph::Voxel_Position(cut, cut.columns - 1, cut.rows - 1, cut.slices - 1);
    const double step[3] = {cut.pixel_spacing, cut.pixel_spacing, cut.slice_spacing};
    for (int a = 0; a < 3; ++a) {
      const double low = std::min(first[a], last[a]);
      const double high = std::max(first[a], last[a]);
      // The body runs off this face, so the cap is there: half a voxel out.
      EXPECT_NEAR(c.report.bounds_mm[2 * a], low - step[a] / 2, 1e-3) << a;
      EXPECT_NEAR(c.report.bounds_mm[2 * a + 1], high + step[a] / 2, 1e-3) << a;
    }
  }
}

void Keep_Line(const char* line, void* lines) {
  static_cast<std::vector<std::string>*>(lines)->push_back(line);
}

// A value at or below every voxel, or a range around them all, gives the
// scanned volume's box, and the call says so in a notice and in the notes.
TEST(Convert, EveryVoxelInsideGivesTheVolumesBoxAndSaysSo) {
  TempDir out;
  const std::string note = "every voxel lies inside: the model is the scanned volume's box";
  const ph::Options grid;  // Phantom()'s; its air is -1000 HU exactly
  const double box = grid.columns * grid.pixel_spacing * grid.rows * grid.pixel_spacing *
                     grid.slices * grid.slice_spacing;
  orvex_convert_options open = Iso(-2000);
  open.close = 0;
  struct Case {
    const char* what;
    orvex_convert_options options;
    bool noted;
  };
  const Case cases[] = {
      {"below every voxel", Iso(-2000), true},
      {"at the lowest voxel", Iso(-1000), true},
      {"a range around every voxel", Range(-1000, 3071), true},
      {"just above the lowest voxel", Iso(-999.5), false},
      {"a range short of the highest voxel", Range(-5000, 2999), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    orvex_convert_options options = c.options;
    options.log = &Keep_Line;
    options.log_data = &lines;
    const Converted r = Convert(Phantom(), out / "m.stl", options);
    ASSERT_EQ(r.status, ORVEX_OK) << r.report.message;
    EXPECT_EQ(r.report.notes, c.noted ? note : "");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), note), c.noted ? 1 : 0);
    if (c.noted) {
      // Faces half a voxel beyond the outer voxels' centres, the edges
      // chamfered by the extraction.
      EXPECT_TRUE(r.report.closed);
      EXPECT_EQ(r.report.components, 1);
      EXPECT_NEAR(r.report.volume_mm3, box, 1e-3 * box);
      const ph::Point first = ph::Voxel_Position(grid, 0, 0, 0);
      const ph::Point last =
          ph::Voxel_Position(grid, grid.columns - 1, grid.rows - 1, grid.slices - 1);
      const double step[3] = {grid.pixel_spacing, grid.pixel_spacing, grid.slice_spacing};
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(r.report.bounds_mm[2 * a], std::min(first[a], last[a]) - step[a] / 2,
                    1e-3);
        EXPECT_NEAR(r.report.bounds_mm[2 * a + 1],
                    std::max(first[a], last[a]) + step[a] / 2, 1e-3);
      }
    }
  }
  // Open, such a surface has no triangles: no model, and the reason.
  const Converted r = Convert(Phantom(), out / "open.stl", open);
  EXPECT_EQ(r.status, ORVEX_ERROR_EMPTY);
  EXPECT_NE(std::string(r.report.message).find("every voxel lies inside"),
            std::string::npos) << r.report.message;
  EXPECT_FALSE(fs::exists(out / "open.stl"));
}

// With closing off and the centred frame, an iso-value gives exactly the
// file the Orvex call writes.
TEST(Convert, OpenCentredModelIsTheOrvexCallsFile) {
  TempDir out;
  orvex_convert_options options = Iso(300);
  options.close = 0;
  options.frame = ORVEX_FRAME_CENTRED;
  ASSERT_EQ(Convert(Phantom(), out / "convert.stl", options).status, ORVEX_OK);
  const test::Outcome call = test::Call_Orvex(Phantom(), out.path(), "call", false, 300);
  ASSERT_TRUE(call.result);
  EXPECT_EQ(test::Read_File(out / "convert.stl"), call.model);
}

struct Progress_Record {
  std::vector<double> fractions;
  std::set<std::string> stages;
  double cancel_at = 2.0;  // never
};

int Record(double fraction, const char* stage, void* data) {
  auto* record = static_cast<Progress_Record*>(data);
  record->fractions.push_back(fraction);
  record->stages.insert(stage);
  return fraction >= record->cancel_at ? 1 : 0;
}

// Progress only grows and ends at 1; a caller that stops the work gets no
// file, its earlier model untouched, and no temporary left behind.
TEST(Convert, ProgressGrowsToOneAndCancellingLeavesTheEarlierFile) {
  TempDir out;
  Progress_Record record;
  orvex_convert_options options = Iso(620);
  options.progress = &Record;
  options.progress_data = &record;
  options.smooth = 0.5;
  options.decimate = 0.5;
  ASSERT_EQ(Convert(Phantom(), out / "m.stl", options).status, ORVEX_OK);
  ASSERT_FALSE(record.fractions.empty());
  EXPECT_TRUE(std::is_sorted(record.fractions.begin(), record.fractions.end()));
  EXPECT_EQ(record.fractions.back(), 1.0);
  EXPECT_EQ(record.fractions.front(), 0.0);
  // Every stage that runs is named while it runs.
  for (int stage = 0; stage < ORVEX_STAGE_COUNT; ++stage) {
    EXPECT_EQ(record.stages.count(orvex_stage_name(stage)), 1u) << stage;
  }

  const std::string earlier = test::Read_File(out / "m.stl");
  for (const double at : {0.0, 0.2, 0.5, 0.9}) {
    SCOPED_TRACE(at);
    Progress_Record stop;
    stop.cancel_at = at;
    options.progress_data = &stop;
    options.iso = 1500;  // another model, which must not appear
    const Converted c = Convert(Phantom(), out / "m.stl", options);
    EXPECT_EQ(c.status, ORVEX_ERROR_CANCELLED);
    EXPECT_EQ(test::Read_File(out / "m.stl"), earlier);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()),
                            fs::directory_iterator()),
              1);
  }
}

// Faults of the caller get an argument error that says what would work;
// nothing is written and an earlier file stays.
TEST(Convert, BadOptionsAreRefusedBeforeAnyWork) {
  TempDir out;
  std::ofstream(out / "keep.stl") << "earlier";
  struct Case {
    const char* what;
    std::string output;
    orvex_convert_options options;
    const char* says;
  };
  orvex_convert_options base;
  orvex_convert_options_init(&base);
  auto with = [&](auto change) {
    orvex_convert_options o = base;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"unknown preset", out / "keep.stl",
       with([](auto& o) { o.extract = ORVEX_EXTRACT_PRESET; o.preset = "bones"; }),
       "compact-bone"},
      {"range upside down", out / "keep.stl", Range(300, 200), "lies above"},
      {"no such format", out / "keep.vrml", base, ".3mf"},
      {"missing output folder", out / "no/keep.stl", base, "does not exist"},
      {"smoothing out of bounds", out / "keep.stl",
       with([](auto& o) { o.smooth = 1.5; }), "0..1"},
      {"decimate nothing", out / "keep.stl",
       with([](auto& o) { o.decimate = 0; }), "above 0"},
      {"a newer options struct", out / "keep.stl",
       with([](auto& o) { o.size += 8; }), "orvex_convert_options_init"},
      {"text PLY", out / "keep.ply", with([](auto& o) { o.ascii = 1; }), "binary only"},
      {"text 3MF", out / "keep.stl",
       with([](auto& o) { o.ascii = 1; o.format = ORVEX_FORMAT_3MF; }), "binary only"},
      {"a wall below zero", out / "keep.stl",
       with([](auto& o) { o.hollow_mm = -1; }), "0 (none) or more"},
      {"too many drain holes", out / "keep.stl",
       with([](auto& o) { o.hollow_mm = 2; o.drain_holes = ORVEX_MAX_DRAIN_HOLES + 1; }),
       "0..16"},
      {"drain holes in a solid model", out / "keep.stl",
       with([](auto& o) { o.drain_holes = 1; }), "hollowed model"},
      {"drain holes of no width", out / "keep.stl",
       with([](auto& o) { o.hollow_mm = 2; o.drain_holes = 1; o.drain_diameter_mm = 0; }),
       "above 0"},
      {"hollowing an open surface", out / "keep.stl",
       with([](auto& o) { o.hollow_mm = 2; o.close = 0; }), "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Converted r = Convert(Phantom(), c.output, c.options);
    EXPECT_EQ(r.status, ORVEX_ERROR_ARGUMENT);
    EXPECT_NE(std::string(r.report.message).find(c.says), std::string::npos)
        << r.report.message;
    // The check alone tells the same, reading nothing.
    char checked[sizeof r.report.message];
    EXPECT_EQ(orvex_check_options(c.output.c_str(), &c.options, checked, sizeof checked),
              r.status);
    EXPECT_STREQ(checked, r.report.message);
  }
  EXPECT_EQ(test::Read_File(out / "keep.stl"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
}

// Faults of the input: no model, an earlier file kept, the status saying why.
TEST(Convert, InputsThatGiveNoModel) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  std::ofstream(dir / "keep.stl") << "earlier";
  struct Case {
    std::string folder;
    orvex_convert_options options;
    orvex_status status;
  };
  const Case cases[] = {
      {dir / "missing", Iso(300), ORVEX_ERROR_INPUT},
      {dir / "empty", Iso(300), ORVEX_ERROR_INPUT},
      {Phantom(), Iso(4000), ORVEX_ERROR_EMPTY},  // above every voxel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(Convert(c.folder, dir / "keep.stl", c.options).status, c.status);
  }
  EXPECT_EQ(test::Read_File(dir / "keep.stl"), "earlier");
}

// The surface in memory is the surface of the file, and calls on different
// outputs may run at once: each gives what it gives alone.
TEST(Convert, SurfaceInMemoryAndCallsAtOnceGiveTheFilesModel) {
  TempDir out;
  orvex_convert_options options = Iso(620);
  options.keep = ORVEX_KEEP_LARGEST;
  ASSERT_EQ(Convert(Phantom(), out / "alone.stl", options).status, ORVEX_OK);
  const std::string alone = test::Read_File(out / "alone.stl");

  orvex_mesh mesh{};
  orvex_report report;
  orvex_report_init(&report);
  ASSERT_EQ(orvex_surface(Phantom().c_str(), &options, &mesh, &report), ORVEX_OK);
  const test::Stl stl = test::Read_Stl(out / "alone.stl");
  ASSERT_EQ(mesh.triangle_count, stl.triangles.size());
  EXPECT_EQ(static_cast<int64_t>(mesh.vertex_count), report.vertices);
  for (size_t t = 0; t < mesh.triangle_count; ++t) {
    for (int c = 0; c < 3; ++c) {
      const float* p = mesh.vertices + 3 * mesh.triangles[3 * t + c];
      ASSERT_EQ((test::Vertex{p[0], p[1], p[2]}), stl.triangles[t][c]) << t;
    }
  }
  orvex_free_mesh(&mesh);
  EXPECT_EQ(mesh.vertices, nullptr);

  std::vector<orvex_status> statuses(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = Convert(Phantom(), out / ("t" + std::to_string(i) + ".stl"),
                            options).status;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], ORVEX_OK);
    EXPECT_EQ(test::Read_File(out / ("t" + std::to_string(i) + ".stl")), alone) << i;
  }
}

}  // namespace
}  // namespace orvex
