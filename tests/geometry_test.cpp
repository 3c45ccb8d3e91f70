// The model's place in the patient: tilted and gapped series against their
// plain twins, the placement of surface points against the phantom's own
// voxel positions, and plain series against the pipeline without placement.
#include <gdcmAttribute.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>
#include <gtest/gtest.h>
#include <vtkCellArray.h>
#include <vtkDICOMReader.h>
#include <vtkImageData.h>
#include <vtkImplicitPolyDataDistance.h>
#include <vtkIntArray.h>
#include <vtkMarchingCubes.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSTLWriter.h>
#include <vtkSmartPointer.h>
#include <vtkTransform.h>
#include <vtkTransformPolyDataFilter.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "control/surface_modeler.h"
#include "call.h"
#include "orvex.h"
#include "phantom/phantom.h"
#include "support.h"
#include "surface/patient_geometry.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
namespace ph = phantom;
using test::Read_File;
using test::TempDir;
using Lines = std::vector<std::string>;

constexpr char kCorrectionPrefix[] = "Geometry corrected";

// The shell's midpoint iso-value: skull surfaces, inserts and markers.
constexpr int kShellIso = 620;
// Between bone and the dense spheres: inserts and markers only.
constexpr int kDenseIso = 2000;

struct Series_Case {
  const char* name;
  double tilt;
  std::set<int> dropped;
  int nudged_slice;  // its ImagePositionPatient moves along z, -1 for none
  double nudge_mm;
  const char* line;  // the correction line, null for none
  double exact_mm;   // how close placed points come to the files' positions
};

// Failure messages name the row, not its bytes.
void PrintTo(const Series_Case& c, std::ostream* os) { *os << c.name; }

const char* const kTilt = "Geometry corrected: gantry tilt";
const char* const kSpacing = "Geometry corrected: uneven slice spacing";
const char* const kBoth =
    "Geometry corrected: gantry tilt, uneven slice spacing";

// Dropped slices stay clear of the markers and inserts (for a tilted series a
// slice at table position w crosses height z at y: w = z + y tan(tilt)), so
// the gapped model may be held to the plain one everywhere.
const Series_Case kSeries[] = {
    {"Plain", 0.0, {}, -1, 0.0, nullptr, 1e-3},
    {"Tilted15", 15.0, {}, -1, 0.0, kTilt, 1e-3},
    {"TiltedMinus18_5", -18.5, {}, -1, 0.0, kTilt, 1e-3},
    {"Gapped", 0.0, {5, 12, 31}, -1, 0.0, kSpacing, 1e-3},
    {"TiltedGapped", 16.5, {2, 3, 4, 30}, -1, 0.0, kBoth, 1e-3},
    // A slice off by 20% of the spacing, and tilts and offsets within the
    // rounding of real files, which must leave the grid alone.
    {"NudgedSlice", 0.0, {}, 20, 1.0, kSpacing, 1e-3},
    {"NudgedWithinTolerance", 0.0, {}, 20, 0.03, nullptr, 0.035},
    {"TiltWithinTolerance", 0.005, {}, -1, 0.0, nullptr, 0.02},
};

ph::Options Options_For(const Series_Case& c) {
  ph::Options options;
  options.tilt_degrees = c.tilt;
  options.dropped_slices = c.dropped;
  return options;
}

// Moves one slice file's ImagePositionPatient along z, pixels unchanged.
void Nudge(const std::string& file, double mm) {
  gdcm::Reader reader;
  reader.SetFileName(file.c_str());
  ASSERT_TRUE(reader.Read()) << file;
  gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  gdcm::Attribute<0x0020, 0x0032> position;
  position.SetFromDataSet(ds);
  position.SetValue(position.GetValue(2) + mm, 2);
  ds.Replace(position.GetAsDataElement());
  gdcm::Writer writer;
  writer.SetFile(reader.GetFile());
  writer.SetFileName(file.c_str());
  ASSERT_TRUE(writer.Write()) << file;
}

std::string Write_Series(const Series_Case& c, const std::string& folder) {
  const ph::Options options = Options_For(c);
  std::string error;
  EXPECT_TRUE(ph::Write_Phantom(options, folder, &error)) << error;
  if (c.nudged_slice >= 0) {
    Nudge(folder + "/" + ph::File_Name(options, c.nudged_slice), c.nudge_mm);
  }
  return folder;
}

// The reader exactly as a call configures it.
vtkSmartPointer<vtkDICOMReader> Read_As_A_Call_Does(const std::string& folder,
                                                    const TempDir& scratch) {
  SurfaceModeler modeler;
  modeler.log_Path = scratch / "read-log.txt";
  testing::internal::CaptureStdout();
  vtkSmartPointer<vtkDICOMReader> reader = modeler.Read_Dicom(folder.c_str());
  testing::internal::GetCapturedStdout();
  return reader;
}

using Point = ph::Point;

Point Lerp(const Point& a, const Point& b, double u) {
  return {a[0] + u * (b[0] - a[0]), a[1] + u * (b[1] - a[1]),
          a[2] + u * (b[2] - a[2])};
}

double Distance(const Point& a, const Point& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// ---------------------------------------------------------------------------
// Points on grid edges, placed and taken through the model stage's centring
// and turns, land on the files' own voxel positions (relative to the centre of
// the volume), which the phantom knows independently of the reader.

class Placement : public ::testing::TestWithParam<Series_Case> {};

TEST_P(Placement, GridEdgePointsLandOnTheFilesPositions) {
  const Series_Case& c = GetParam();
  const ph::Options options = Options_For(c);
  TempDir dir;
  auto reader = Read_As_A_Call_Does(Write_Series(c, dir / "series"), dir);
  vtkImageData* image = reader->GetOutput();
  const int* dims = image->GetDimensions();

  // Data slice 0 is the head end; data row 0 is the bottom row of the image.
  std::vector<int> present;
  for (int k = options.slices - 1; k >= 0; --k) {
    if (!options.dropped_slices.count(k)) present.push_back(k);
  }
  ASSERT_EQ(dims[2], static_cast<int>(present.size()));
  const auto file_position = [&](int i, int j, int k) {
    Point p = ph::Voxel_Position(options, i, options.rows - 1 - j, present[k]);
    if (present[k] == c.nudged_slice) p[2] += c.nudge_mm;
    return p;
  };

  auto points = vtkSmartPointer<vtkPoints>::New();
  std::vector<Point> expected;
  const double fractions[] = {0.0, 0.3, 0.5};
  for (int i : {0, 17, dims[0] - 1}) {
    for (int j : {0, 40, dims[1] - 1}) {
      for (int k = 0; k + 1 < dims[2]; ++k) {
        for (double u : fractions) {
          double g[3];
          const double index[3] = {double(i), double(j), k + u};
          for (int a = 0; a < 3; ++a) {
            g[a] = image->GetOrigin()[a] + index[a] * image->GetSpacing()[a];
          }
          points->InsertNextPoint(g);
          const Point lps =
              Lerp(file_position(i, j, k), file_position(i, j, k + 1), u);
          const Point centre = ph::Volume_Centre();
          expected.push_back(
              {lps[0] - centre[0], lps[1] - centre[1], lps[2] - centre[2]});
        }
      }
    }
  }
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->SetPoints(points);

  const Geometry_Correction correction =
      Place_In_Patient_Geometry(*reader, surface);
  const char* line = Correction_Line(correction);
  EXPECT_STREQ(line, c.line);
  if (!correction.Any()) EXPECT_EQ(surface->GetPoints(), points.Get());

  // The model stage: centre on the image's centre, then negate y and z.
  double centre[3];
  image->GetCenter(centre);
  double worst = 0.0;
  for (vtkIdType n = 0; n < surface->GetNumberOfPoints(); ++n) {
    double p[3];
    surface->GetPoint(n, p);
    const Point model = {p[0] - centre[0], -(p[1] - centre[1]),
                         -(p[2] - centre[2])};
    worst = std::max(worst, Distance(model, expected[n]));
  }
  EXPECT_LT(worst, c.exact_mm);
}

INSTANTIATE_TEST_SUITE_P(Series, Placement, ::testing::ValuesIn(kSeries),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Whole calls: the model of a tilted or gapped phantom against the model of
// its plain twin, and the correction line.

struct Model_Run {
  Lines console;
  Lines log;
  vtkSmartPointer<vtkPolyData> model;
};

Model_Run Run_Call(const std::string& series, const std::string& output,
                   int iso) {
  const test::Outcome call = test::Call_Orvex(series, output, "model", false, iso);
  Model_Run run{call.console, call.log, nullptr};
  EXPECT_TRUE(call.result);
  auto stl = vtkSmartPointer<vtkSTLReader>::New();
  stl->SetFileName((output + "/model.stl").c_str());
  stl->Update();
  run.model = stl->GetOutput();
  return run;
}

struct Twin_Models {
  TempDir dir;
  std::map<int, Model_Run> by_iso;
};

// The plain twin is modelled once per iso-value for the whole suite.
const Model_Run& Plain_Twin(int iso) {
  static Twin_Models twins;
  static const std::string series =
      Write_Series(kSeries[0], twins.dir / "plain");
  auto found = twins.by_iso.find(iso);
  if (found == twins.by_iso.end()) {
    found = twins.by_iso
                .emplace(iso,
                         Run_Call(series, twins.dir / std::to_string(iso), iso))
                .first;
  }
  return found->second;
}

// Area-weighted centre of the triangles within `reach` of `near`.
bool Patch_Centre(vtkPolyData* surface, const Point& near, double reach,
                  Point* centre) {
  double area_sum = 0.0;
  Point sum = {0, 0, 0};
  vtkCellArray* polys = surface->GetPolys();
  vtkIdType n = 0;
  const vtkIdType* ids = nullptr;
  for (polys->InitTraversal(); polys->GetNextCell(n, ids);) {
    if (n != 3) continue;
    Point p[3];
    for (int v = 0; v < 3; ++v) surface->GetPoint(ids[v], p[v].data());
    const Point mid = Lerp(Lerp(p[0], p[1], 0.5), p[2], 1.0 / 3.0);
    if (Distance(mid, near) > reach) continue;
    const Point e1 = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const Point e2 = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double area = 0.5 * std::hypot(e1[1] * e2[2] - e1[2] * e2[1],
                                         e1[2] * e2[0] - e1[0] * e2[2],
                                         e1[0] * e2[1] - e1[1] * e2[0]);
    for (int a = 0; a < 3; ++a) sum[a] += area * mid[a];
    area_sum += area;
  }
  if (area_sum == 0.0) return false;
  *centre = {sum[0] / area_sum, sum[1] / area_sum, sum[2] / area_sum};
  return true;
}

struct Surface_Gap {
  double mean = 0.0;
  double worst = 0.0;
};

// Distance from every vertex of `from` to the surface `to`.
Surface_Gap Vertex_Distances(vtkPolyData* from, vtkPolyData* to) {
  auto distance = vtkSmartPointer<vtkImplicitPolyDataDistance>::New();
  distance->SetInput(to);
  Surface_Gap gap;
  const vtkIdType count = from->GetNumberOfPoints();
  for (vtkIdType i = 0; i < count; ++i) {
    double p[3];
    from->GetPoint(i, p);
    const double d = std::fabs(distance->EvaluateFunction(p));
    gap.mean += d / count;
    gap.worst = std::max(gap.worst, d);
  }
  return gap;
}

bool Is_Correction(const std::string& line) {
  return line.rfind(kCorrectionPrefix, 0) == 0;
}

class Twins : public ::testing::TestWithParam<Series_Case> {};

TEST_P(Twins, CorrectionLineExactlyWhenCorrected) {
  const Series_Case& c = GetParam();
  TempDir dir;
  const Model_Run run =
      Run_Call(Write_Series(c, dir / "series"), dir / "out", kShellIso);
  const Lines expected = c.line ? Lines{c.line} : Lines{};
  for (const Lines* lines : {&run.console, &run.log}) {
    Lines found;
    std::copy_if(lines->begin(), lines->end(), std::back_inserter(found),
                 Is_Correction);
    EXPECT_EQ(found, expected);
  }
  if (!c.line) return;
  // Between the volume centre and the first-stage centre on the console, and
  // inside the model stage in the run log.
  const auto at =
      std::find(run.console.begin(), run.console.end(), std::string(c.line));
  ASSERT_NE(at, run.console.begin());
  ASSERT_NE(at + 1, run.console.end());
  EXPECT_EQ((at - 1)->rfind("volume_x: ", 0), 0u);
  EXPECT_EQ((at + 1)->rfind("x1: ", 0), 0u);
  const auto log_at =
      std::find(run.log.begin(), run.log.end(), std::string(c.line));
  EXPECT_LT(
      std::find(run.log.begin(), run.log.end(), "Start 3D Modeling : 170"),
      log_at);
  EXPECT_LT(log_at,
            std::find(run.log.begin(), run.log.end(), "End 3D Modeling : 568"));
}

// Each marker sits where the phantom put it (relative to the volume centre)
// and where the plain twin has it, within half a voxel.
TEST_P(Twins, MarkersLandWhereThePlainTwinHasThem) {
  const Series_Case& c = GetParam();
  TempDir dir;
  const Model_Run run =
      Run_Call(Write_Series(c, dir / "series"), dir / "out", kDenseIso);
  const Model_Run& twin = Plain_Twin(kDenseIso);
  const ph::Options options = Options_For(c);
  const double half_voxel =
      0.5 * std::min(options.pixel_spacing, options.slice_spacing);
  for (const ph::Marker& marker : ph::Markers()) {
    const Point centre = ph::Volume_Centre();
    const Point expected = {marker.lps[0] - centre[0],
                            marker.lps[1] - centre[1],
                            marker.lps[2] - centre[2]};
    Point found, twin_found;
    ASSERT_TRUE(Patch_Centre(run.model, expected, 2 * marker.radius, &found))
        << marker.name;
    ASSERT_TRUE(
        Patch_Centre(twin.model, expected, 2 * marker.radius, &twin_found))
        << marker.name;
    EXPECT_LT(Distance(found, expected), half_voxel) << marker.name;
    EXPECT_LT(Distance(found, twin_found), half_voxel) << marker.name;
  }
}

// The skull, inserts and markers lie within a voxel of the twin's, both ways.
class TwinSurfaces : public Twins {};

TEST_P(TwinSurfaces, LieWithinAVoxelOfThePlainTwin) {
  const Series_Case& c = GetParam();
  TempDir dir;
  const Model_Run run =
      Run_Call(Write_Series(c, dir / "series"), dir / "out", kShellIso);
  const Model_Run& twin = Plain_Twin(kShellIso);
  const ph::Options options = Options_For(c);
  const double voxel = std::min(options.pixel_spacing, options.slice_spacing);
  ASSERT_GT(run.model->GetNumberOfPoints(), 0);
  for (const auto& [from, to, direction] :
       {std::tuple{run.model.Get(), twin.model.Get(), "to twin"},
        std::tuple{twin.model.Get(), run.model.Get(), "from twin"}}) {
    const Surface_Gap gap = Vertex_Distances(from, to);
    EXPECT_LT(gap.worst, voxel) << direction << ", mean " << gap.mean;
    EXPECT_LT(gap.mean, 0.1 * voxel) << direction << ", worst " << gap.worst;
  }
}

// The rows whose pixels sit where their files say (no nudged positions);
// the plain row has no twin but itself to lie near.
std::vector<Series_Case> Twin_Cases(bool with_plain) {
  std::vector<Series_Case> cases;
  std::copy_if(std::begin(kSeries), std::end(kSeries),
               std::back_inserter(cases), [with_plain](const Series_Case& c) {
                 return c.nudged_slice < 0 &&
                        (with_plain || c.tilt != 0.0 || !c.dropped.empty());
               });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Series, Twins, ::testing::ValuesIn(Twin_Cases(true)),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Series, TwinSurfaces,
                         ::testing::ValuesIn(Twin_Cases(false)),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Evenly spaced, untilted series: the file is byte for byte what extraction,
// centring and the two half-turns give without any placement step.

std::string Model_Without_Placement(const std::string& folder, int iso,
                                    const TempDir& scratch) {
  auto reader = Read_As_A_Call_Does(folder, scratch);
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->ShallowCopy(reader->GetOutput());
  auto cubes = vtkSmartPointer<vtkMarchingCubes>::New();
  cubes->SetInputData(image);
  cubes->SetValue(0, iso);
  double centre[3];
  image->GetCenter(centre);
  auto centring = vtkSmartPointer<vtkTransform>::New();
  centring->Translate(-centre[0], -centre[1], -centre[2]);
  auto y_turn = vtkSmartPointer<vtkTransform>::New();
  y_turn->RotateWXYZ(180, 0, 1, 0);
  auto z_turn = vtkSmartPointer<vtkTransform>::New();
  z_turn->RotateWXYZ(180, 0, 0, 1);
  vtkAlgorithmOutput* port = cubes->GetOutputPort();
  std::vector<vtkSmartPointer<vtkTransformPolyDataFilter>> stages;
  for (vtkTransform* transform : {centring.Get(), y_turn.Get(), z_turn.Get()}) {
    stages.push_back(vtkSmartPointer<vtkTransformPolyDataFilter>::New());
    stages.back()->SetTransform(transform);
    stages.back()->SetInputConnection(port);
    stages.back()->Update();
    port = stages.back()->GetOutputPort();
  }
  auto writer = vtkSmartPointer<vtkSTLWriter>::New();
  writer->SetInputConnection(port);
  writer->SetFileName((scratch / "reference.stl").c_str());
  writer->SetFileTypeToBinary();
  EXPECT_EQ(writer->Write(), 1);
  return Read_File(scratch / "reference.stl");
}

TEST(PlainSeries, ModelIsByteIdenticalToThePipelineWithoutPlacement) {
  TempDir dir;
  const std::string series = Write_Series(kSeries[0], dir / "series");
  const test::Outcome call =
      test::Call_Orvex(series, dir / "out", "model", false, kShellIso);
  ASSERT_TRUE(call.result);
  EXPECT_EQ(std::count_if(call.console.begin(), call.console.end(),
                          Is_Correction),
            0);
  const std::string& model = call.model;
  ASSERT_GT(model.size(), 84u);
  EXPECT_TRUE(model == Model_Without_Placement(series, kShellIso, dir));
}

// The model-frame position (centred, y and z negated) of the corners of every
// slice, keyed by the slice's file name, after placement.
std::map<std::string, std::vector<Point>> Placed_Slice_Corners(
    vtkDICOMReader& reader, const std::vector<std::string>& files,
    Geometry_Correction* correction) {
  vtkImageData* image = reader.GetOutput();
  const int* dims = image->GetDimensions();
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (int k = 0; k < dims[2]; ++k) {
    for (int corner = 0; corner < 4; ++corner) {
      const int index[3] = {corner & 1 ? dims[0] - 1 : 0,
                            corner & 2 ? dims[1] - 1 : 0, k};
      double g[3];
      for (int a = 0; a < 3; ++a) {
        g[a] = image->GetOrigin()[a] + index[a] * image->GetSpacing()[a];
      }
      points->InsertNextPoint(g);
    }
  }
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->SetPoints(points);
  *correction = Place_In_Patient_Geometry(reader, surface);
  double centre[3];
  image->GetCenter(centre);
  std::map<std::string, std::vector<Point>> corners;
  for (vtkIdType n = 0; n < surface->GetNumberOfPoints(); ++n) {
    double p[3];
    surface->GetPoint(n, p);
    const int k = static_cast<int>(n / 4);
    const auto file =
        static_cast<size_t>(reader.GetFileIndexArray()->GetComponent(k, 0));
    corners[files.at(file)].push_back(
        {p[0] - centre[0], -(p[1] - centre[1]), -(p[2] - centre[2])});
  }
  return corners;
}

// A real series that lost a slice in a copy: its slices land where the whole
// series, which needs no correction, has them.
TEST(RealSeries, CopyMissingASliceLandsOnTheWholeSeries) {
  const std::string real =
      std::string(ORVEX_SHARED_DATA) + "/ct-head-phantom-5mm";
  if (!fs::is_directory(real)) GTEST_SKIP() << real << " missing";
  TempDir dir;
  // File names in the byte order in which a call lists them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(real)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  auto whole = Read_As_A_Call_Does(real, dir);
  Geometry_Correction correction;
  const auto whole_corners = Placed_Slice_Corners(*whole, names, &correction);
  EXPECT_FALSE(correction.Any());

  const int middle = whole->GetOutput()->GetDimensions()[2] / 2;
  const std::string left_out = names.at(
      static_cast<size_t>(whole->GetFileIndexArray()->GetComponent(middle, 0)));
  std::vector<std::string> kept;
  const std::string copy = dir / "copy";
  fs::create_directory(copy);
  for (const std::string& name : names) {
    if (name == left_out) continue;
    fs::copy_file(real + "/" + name, copy + "/" + name);
    kept.push_back(name);
  }
  auto gapped = Read_As_A_Call_Does(copy, dir);
  const auto gapped_corners = Placed_Slice_Corners(*gapped, kept, &correction);
  EXPECT_TRUE(correction.spacing);
  EXPECT_FALSE(correction.tilt);
  ASSERT_EQ(gapped_corners.size(), kept.size());
  for (const auto& [name, corners] : gapped_corners) {
    for (size_t i = 0; i < corners.size(); ++i) {
      EXPECT_LT(Distance(corners[i], whole_corners.at(name)[i]), 1e-3) << name;
    }
  }
}

}  // namespace
}  // namespace orvex
