// The phantom is the yardstick for the surface tests, so its geometry is
// checked here through an independent road: the files are read back with
// vtkDICOMReader and every position goes through the reader's patient matrix.
#include <sys/wait.h>

#include <gdcmReader.h>
#include <gdcmTag.h>
#include <gtest/gtest.h>
#include <vtkDICOMCTRectifier.h>
#include <vtkDICOMDictHash.h>
#include <vtkDICOMMetaData.h>
#include <vtkDICOMReader.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkMatrix4x4.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkStringArray.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "phantom/phantom.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace ph = orvex::phantom;
using orvex::test::TempDir;

// Small enough for CI, large enough for the parts to stay apart.
ph::Options Options_With_Tilt(double tilt) {
  ph::Options options;
  options.tilt_degrees = tilt;
  return options;
}

// Returns a value, so a fatal ASSERT cannot be used here: after a failed write the test is marked
// as failed, but the caller still gets the folder and goes on.
std::string Write(const ph::Options& options, const TempDir& dir) {
  const std::string folder = dir / "series";
  std::string error;
  EXPECT_TRUE(ph::Write_Phantom(options, folder, &error)) << error;
  return folder;
}

std::vector<std::string> Slice_Files(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files.push_back(entry.path().string());
  }
  // Directory order is unspecified. The slice number in the names is padded with zeros, as in
  // ct_0007.dcm, so sorting by name is sorting by slice, which the tests that pair files with
  // slice indices need.
  std::sort(files.begin(), files.end());
  return files;
}

// Reads the whole folder as one volume. With auto_rescale the voxels come out in HU, without it as
// the stored numbers. Bottom-up order puts data row 0 at the bottom of the picture, and the
// expected matrix columns and corner positions below are written for that order.
vtkSmartPointer<vtkDICOMReader> Read(const std::string& folder,
                                     bool auto_rescale = true) {
  vtkNew<vtkStringArray> names;
  for (const std::string& file : Slice_Files(folder)) names->InsertNextValue(file);
  auto reader = vtkSmartPointer<vtkDICOMReader>::New();
  reader->SetFileNames(names);
  reader->SetMemoryRowOrderToBottomUp();
  reader->SetAutoRescale(auto_rescale);
  reader->Update();
  return reader;
}

// world = PatientMatrix * (origin + index * spacing), with the origin and
// spacing of the reader's image.
ph::Point To_Patient(vtkDICOMReader* reader, const int index[3]) {
  vtkImageData* image = reader->GetOutput();
  double data[4] = {0, 0, 0, 1};
  for (int a = 0; a < 3; ++a) {
    data[a] = image->GetOrigin()[a] + index[a] * image->GetSpacing()[a];
  }
  double world[4];
  reader->GetPatientMatrix()->MultiplyPoint(data, world);
  return {world[0], world[1], world[2]};
}

// The way back from To_Patient: the inverse matrix gives data coordinates, then origin and spacing
// give the index. An offset of 10.4 at a spacing of 4 is 2.6 and rounds to 3. Nothing is clamped,
// so a point outside the volume gives an index outside its dimensions.
std::array<int, 3> Nearest_Index(vtkDICOMReader* reader, const ph::Point& lps) {
  vtkNew<vtkMatrix4x4> inverse;
  vtkMatrix4x4::Invert(reader->GetPatientMatrix(), inverse);
  const double world[4] = {lps[0], lps[1], lps[2], 1.0};
  double data[4];
  inverse->MultiplyPoint(world, data);
  vtkImageData* image = reader->GetOutput();
  std::array<int, 3> index;
  for (int a = 0; a < 3; ++a) {
    index[a] = static_cast<int>(std::lround(
        (data[a] - image->GetOrigin()[a]) / image->GetSpacing()[a]));
  }
  return index;
}

double Value(vtkDICOMReader* reader, const int index[3]) {
  return reader->GetOutput()->GetScalarComponentAsDouble(index[0], index[1],
                                                          index[2], 0);
}

double Distance(const ph::Point& a, const ph::Point& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Calls f once for each voxel, with i running fastest. The index array lives for that one call, so
// f must not keep the pointer. A return inside f only moves on to the next voxel.
template <typename F>
void For_Each_Voxel(vtkDICOMReader* reader, F f) {
  const int* dims = reader->GetOutput()->GetDimensions();
  for (int k = 0; k < dims[2]; ++k)
    for (int j = 0; j < dims[1]; ++j)
      for (int i = 0; i < dims[0]; ++i) {
        const int index[3] = {i, j, k};
        f(index);
      }
}

// ---------------------------------------------------------------------------
// Geometry through the reader, for an upright and for tilted gantries.

struct Tilt_Case {
  // Becomes the last part of the test's name, so it must be unique in its suite and made of
  // letters, digits and underscores.
  const char* name;
  double tilt;
};

class PhantomRoundTrip : public ::testing::TestWithParam<Tilt_Case> {
 protected:
  // Each test gets a series written and read anew for its tilt. The size is asserted here because
  // a failure in SetUp keeps the test body from running on a volume that is missing or has lost
  // slices.
  void SetUp() override {
    options_ = Options_With_Tilt(GetParam().tilt);
    reader_ = Read(Write(options_, dir_));
    ASSERT_EQ(reader_->GetErrorCode(), 0);
    const int* dims = reader_->GetOutput()->GetDimensions();
    ASSERT_EQ(dims[0], options_.columns);
    ASSERT_EQ(dims[1], options_.rows);
    ASSERT_EQ(dims[2], options_.slices);
  }

  TempDir dir_;
  ph::Options options_;
  vtkSmartPointer<vtkDICOMReader> reader_;
};

TEST_P(PhantomRoundTrip, VoxelNearestEachMarkerCentreIsMarker) {
  const int* dims = reader_->GetOutput()->GetDimensions();
  for (const ph::Marker& marker : ph::Markers()) {
    const std::array<int, 3> index = Nearest_Index(reader_, marker.lps);
    for (int a = 0; a < 3; ++a) {
      // Checks the range before Value uses the index, and keeps one voxel of distance from the
      // border, so a marker squeezed against an edge fails as well.
      ASSERT_GE(index[a], 1) << marker.name;
      ASSERT_LT(index[a], dims[a] - 1) << marker.name;
    }
    // Exact equality works because a marker's plateau carries no noise. The distance is given some
    // slack, since rounding to the nearest voxel can move the point by up to half a voxel along
    // each axis.
    EXPECT_EQ(Value(reader_, index.data()), marker.hu) << marker.name;
    EXPECT_LT(Distance(To_Patient(reader_, index.data()), marker.lps), 5.0)
        << marker.name;
  }
}

// The centroid of each marker's bright voxels sits on its centre, and no
// marker-bright voxel lies anywhere else: a marker moved by a flip of any
// axis fails one or the other.
TEST_P(PhantomRoundTrip, MarkerCentroidsSitOnMarkerCentres) {
  // Halfway between the inserts and the markers. A voxel above it that is near no marker counts as
  // stray, while inserts and soft edges stay below it and are passed over.
  const double bright = (ph::kInsertHU + ph::kMarkerHU) / 2;
  // Half of the smaller spacing, so a shift by one whole voxel along any axis is at least twice
  // the tolerance and cannot pass.
  const double half_voxel =
      0.5 * std::min(options_.pixel_spacing, options_.slice_spacing);
  std::map<std::string, std::pair<ph::Point, double>> sums;  // weighted
  int stray = 0;
  For_Each_Voxel(reader_, [&](const int index[3]) {
    const double value = Value(reader_, index);
    if (value <= ph::kBoneHU + 100) return;  // tissue, shell, air
    const ph::Point p = To_Patient(reader_, index);
    for (const ph::Marker& marker : ph::Markers()) {
      // Twice the radius takes in the soft rim around the marker too, so that the centroid rests
      // on more than the few voxels of the plateau.
      if (Distance(p, marker.lps) < 2 * marker.radius) {
        auto& [sum, weight] = sums[marker.name];
        // Each voxel weighs as much as it rises above tissue: one at tissue level would count for
        // nothing, one on the plateau for the full step. Partly filled rim voxels thus pull the
        // centroid in proportion. The entry in the map starts at zero on first use.
        for (int a = 0; a < 3; ++a) sum[a] += (value - ph::kTissueHU) * p[a];
        weight += value - ph::kTissueHU;
        return;
      }
    }
    if (value > bright) ++stray;
  });
  EXPECT_EQ(stray, 0);
  for (const ph::Marker& marker : ph::Markers()) {
    const auto& [sum, weight] = sums[marker.name];
    // A marker that no voxel was counted for gets a fresh entry with weight 0 from the lookup
    // above; stopping here avoids dividing by it.
    ASSERT_GT(weight, 0.0) << marker.name;
    const ph::Point centroid = {sum[0] / weight, sum[1] / weight,
                                sum[2] / weight};
    EXPECT_LT(Distance(centroid, marker.lps), half_voxel) << marker.name;
  }
}

// Every voxel, mapped through the patient matrix, holds the analytic value
// there, up to the tissue noise and rounding: no row, column or slice is
// mirrored or shifted anywhere.
TEST_P(PhantomRoundTrip, EveryVoxelMatchesAnalyticPhantom) {
  int mismatches = 0;
  For_Each_Voxel(reader_, [&](const int index[3]) {
    const double expected = ph::Analytic_HU(options_, To_Patient(reader_, index));
    // The noise may move a value by its full amplitude, and storing whole numbers adds a rounding
    // error, for which the 1 leaves room.
    if (std::fabs(Value(reader_, index) - expected) > ph::kNoiseHU + 1) {
      // All mismatches are counted, but only the first five are described, so a mirrored volume
      // does not flood the log.
      if (++mismatches <= 5) {
        ADD_FAILURE() << "voxel " << index[0] << "," << index[1] << ","
                      << index[2] << " holds " << Value(reader_, index)
                      << ", expected " << expected;
      }
    }
  });
  EXPECT_EQ(mismatches, 0);
}

TEST_P(PhantomRoundTrip, PatientMatrixCarriesOrientationAndTilt) {
  vtkMatrix4x4* m = reader_->GetPatientMatrix();
  const double t = options_.tilt_degrees * M_PI / 180.0;
  // BottomUp memory order: data rows run up the image and, to stay
  // right-handed, data slices run from the head end down.
  const double row[3] = {1, 0, 0};
  // The files' column direction (0, cos t, -sin t) with its sign turned, because data rows run
  // upward. Upright this is (0, -1, 0).
  const double up[3] = {0, -std::cos(t), std::sin(t)};
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(m->GetElement(a, 0), row[a], 1e-9);
    EXPECT_NEAR(m->GetElement(a, 1), up[a], 1e-9);
  }
  // The third column is the slice step along the table, sheared by the tilt.
  const double step = m->GetElement(2, 2) * reader_->GetOutput()->GetSpacing()[2];
  // Even under tilt the slices step straight along the table, with no part in x or y. The step is
  // then not at right angles to the slice plane, and that shear is what the tilt is measured from
  // further down.
  EXPECT_NEAR(m->GetElement(0, 2), 0.0, 1e-9);
  EXPECT_NEAR(m->GetElement(1, 2), 0.0, 1e-9);
  EXPECT_NEAR(step, -options_.slice_spacing, 1e-6);
  // vtk-dicom measures the tilt from the shear, without its sign.
  EXPECT_NEAR(vtkDICOMCTRectifier::GetGantryDetectorTilt(m),
              std::fabs(options_.tilt_degrees), 1e-6);

  // Data index (0,0,0) is the bottom-left voxel of the head-end slice.
  const int first[3] = {0, 0, 0};
  // Both reversals meet in this corner: data row 0 is file row rows - 1, and data slice 0 is file
  // slice slices - 1.
  const ph::Point expected =
      ph::Voxel_Position(options_, 0, options_.rows - 1, options_.slices - 1);
  EXPECT_LT(Distance(To_Patient(reader_, first), expected), 1e-6);

  // GetCenter fills three numbers only; the fourth stays 1 so that the matrix applies its
  // translation. Mirroring leaves the centre in place, so this check catches shifts, while the
  // corner above catches flips.
  double centre[4] = {0, 0, 0, 1};
  reader_->GetOutput()->GetCenter(centre);
  double world[4];
  m->MultiplyPoint(centre, world);
  EXPECT_LT(Distance({world[0], world[1], world[2]}, ph::Volume_Centre()), 1e-6);
}

TEST_P(PhantomRoundTrip, FilesCarryTiltedPlaneAndTablePositions) {
  vtkDICOMMetaData* meta = reader_->GetMetaData();
  const double t = options_.tilt_degrees * M_PI / 180.0;
  // Direction along a row first, then down a column. At 15 degrees the last two are about 0.966
  // and -0.259; at -20 degrees the last becomes positive, about 0.342.
  const double orientation[6] = {1, 0, 0, 0, std::cos(t), -std::sin(t)};
  for (int file = 0; file < meta->GetNumberOfInstances(); ++file) {
    const vtkDICOMValue& iop = meta->Get(file, DC::ImageOrientationPatient);
    const vtkDICOMValue& ipp = meta->Get(file, DC::ImagePositionPatient);
    ASSERT_EQ(iop.GetNumberOfValues(), 6u);
    ASSERT_EQ(ipp.GetNumberOfValues(), 3u);
    for (int a = 0; a < 6; ++a) {
      EXPECT_NEAR(iop.GetDouble(a), orientation[a], 1e-9);
    }
    // Files are named by slice index, feet first.
    const ph::Point position = ph::Voxel_Position(options_, 0, 0, file);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(ipp.GetDouble(a), position[a], 1e-6);
    // Instance numbers count from 1, file indices from 0.
    EXPECT_EQ(meta->Get(file, DC::InstanceNumber).AsInt(), file + 1);
    // The attribute keeps the sign, -20 for the third case, which the measurement from the matrix
    // loses.
    EXPECT_NEAR(meta->Get(file, DC::GantryDetectorTilt).AsDouble(),
                options_.tilt_degrees, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Tilts, PhantomRoundTrip,
                         ::testing::Values(Tilt_Case{"Upright", 0.0},
                                           Tilt_Case{"Tilted15", 15.0},
                                           Tilt_Case{"TiltedMinus20", -20.0}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------

TEST(PhantomValues, StoredAsHUPlus1024WithRescaleAttributes) {
  TempDir dir;
  const ph::Options options;
  const std::string folder = Write(options, dir);
  // One folder read twice: the first volume shows what is in the files, the second what the
  // rescale attributes make of it. With slope 1 and intercept -1024, a stored 1024 reads as 0 HU.
  auto stored = Read(folder, /*auto_rescale=*/false);
  auto rescaled = Read(folder);
  vtkDICOMMetaData* meta = stored->GetMetaData();
  EXPECT_EQ(meta->Get(DC::Modality).AsString(), "CT");
  EXPECT_EQ(meta->Get(DC::RescaleIntercept).AsDouble(), -1024.0);
  EXPECT_EQ(meta->Get(DC::RescaleSlope).AsDouble(), 1.0);
  EXPECT_EQ(meta->Get(DC::BitsAllocated).AsInt(), 16);
  EXPECT_EQ(meta->Get(DC::PixelRepresentation).AsInt(), 0);  // unsigned
  EXPECT_EQ(stored->GetOutput()->GetScalarType(), VTK_UNSIGNED_SHORT);

  const int* dims = stored->GetOutput()->GetDimensions();
  // The three bits of `corner` choose the end of each axis: 5 is binary 101, so last column, first
  // row, last slice. The corners lie in air, which has no noise, so both readings can be compared
  // exactly.
  for (int corner = 0; corner < 8; ++corner) {
    const int index[3] = {corner & 1 ? dims[0] - 1 : 0,
                          corner & 2 ? dims[1] - 1 : 0,
                          corner & 4 ? dims[2] - 1 : 0};
    EXPECT_EQ(Value(stored, index), ph::kAirHU + 1024) << "corner " << corner;
    EXPECT_EQ(Value(rescaled, index), ph::kAirHU) << "corner " << corner;
  }
  const std::array<int, 3> marker = Nearest_Index(rescaled, ph::Markers()[0].lps);
  EXPECT_EQ(Value(stored, marker.data()), ph::kMarkerHU + 1024);
  EXPECT_EQ(Value(rescaled, marker.data()), ph::kMarkerHU);
}

// Same seed, same pixels; another seed changes tissue only: air and the
// dense plateaus read back exactly.
TEST(PhantomValues, NoiseIsSeededAndStaysInTissue) {
  ph::Options options;
  options.columns = options.rows = 48;
  // Fewer columns with wider pixels keep the width at 256 mm, so the whole phantom still fits the
  // grid.
  options.pixel_spacing = 256.0 / 48;
  TempDir dir;
  std::vector<vtkSmartPointer<vtkDICOMReader>> readers;
  for (std::uint64_t seed : {7u, 7u, 8u}) {
    options.seed = seed;
    // The count of readers so far names the folders 0, 1 and 2. Each series needs its own, since
    // Write_Phantom refuses a folder that already holds one with the same names.
    const std::string folder = dir / std::to_string(readers.size());
    std::string error;
    ASSERT_TRUE(ph::Write_Phantom(options, folder, &error)) << error;
    readers.push_back(Read(folder));
  }
  int same_seed_differs = 0;
  int other_seed_differs = 0;
  int exact_levels_differ = 0;
  For_Each_Voxel(readers[0], [&](const int index[3]) {
    const double a = Value(readers[0], index);
    // A comparison adds 0 or 1, so this counts the voxels in which the two series of seed 7
    // differ.
    same_seed_differs += a != Value(readers[1], index);
    if (a == Value(readers[2], index)) return;
    ++other_seed_differs;
    // Reached only where the seeds 7 and 8 disagree. If the analytic value there is exactly one of
    // the noiseless levels, noise has leaked out of the tissue; values on a ramp equal none of
    // these levels and are not counted.
    const double expected =
        ph::Analytic_HU(options, To_Patient(readers[0], index));
    exact_levels_differ += expected == ph::kAirHU ||
                           expected == ph::kBoneHU ||
                           expected == ph::kInsertHU ||
                           expected == ph::kMarkerHU;
  });
  EXPECT_EQ(same_seed_differs, 0);
  // Guards the other two checks: without any noise, they would pass and prove nothing.
  EXPECT_GT(other_seed_differs, 1000);
  EXPECT_EQ(exact_levels_differ, 0);
}

// ---------------------------------------------------------------------------
// Iso-surfaces of the written series enclose the analytic volumes.

struct Volume_Case {
  const char* name;
  double iso;
  double tilt;
  double spacing;  // pixel and slice spacing; 0 keeps the defaults
};

class PhantomSurface : public ::testing::TestWithParam<Volume_Case> {};

// Adds up signed tetrahedra between the origin and each triangle; the determinant of the three
// corners is six times such a volume. The corners (1,0,0), (0,1,0), (0,0,1) give 1, hence 1/6. The
// surface must be closed and wound one way throughout. The wall of a cavity winds the other way
// and is subtracted, as the inside of the shell needs.
double Enclosed_Volume(vtkPolyData* surface) {
  double six_volume = 0.0;
  vtkPoints* points = surface->GetPoints();
  vtkCellArray* polys = surface->GetPolys();
  vtkIdType n = 0;
  const vtkIdType* ids = nullptr;
  double p[3][3];
  for (polys->InitTraversal(); polys->GetNextCell(n, ids);) {
    if (n != 3) continue;
    for (int v = 0; v < 3; ++v) points->GetPoint(ids[v], p[v]);
    six_volume += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) -
                  p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                  p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
  }
  // The sign depends only on whether the triangles wind outward or inward, so it is dropped once
  // the sum is complete; taking it off each triangle would spoil the cancelling.
  return std::fabs(six_volume) / 6.0;
}

TEST_P(PhantomSurface, EnclosesAnalyticVolume) {
  ph::Options options = Options_With_Tilt(GetParam().tilt);
  if (const double s = GetParam().spacing; s > 0) {
    // Resamples the same extent in millimetres: 64 columns of 4 mm, say, would become 256 of 1 mm.
    // The counts must be worked out before the spacings are overwritten below, because they are
    // derived from the old ones.
    options.columns = options.rows = static_cast<int>(
        std::lround(options.columns * options.pixel_spacing / s));
    options.slices = static_cast<int>(
        std::lround(options.slices * options.slice_spacing / s));
    options.pixel_spacing = options.slice_spacing = s;
  }
  TempDir dir;
  auto reader = Read(Write(options, dir));
  vtkNew<vtkMarchingCubes> cubes;
  cubes->SetInputConnection(reader->GetOutputPort());
  cubes->SetValue(0, GetParam().iso);
  cubes->ComputeNormalsOff();
  cubes->Update();
  // The patient matrix has determinant 1 even when sheared, so volumes in
  // data coordinates are patient volumes.
  const double measured = Enclosed_Volume(cubes->GetOutput());
  const double analytic = ph::Enclosed_Volume(options, GetParam().iso);
  // Makes sure the iso value encloses something before the ratio is taken. The bound below then
  // allows 2 percent either way, whatever the size of the body.
  ASSERT_GT(analytic, 0.0);
  EXPECT_NEAR(measured / analytic, 1.0, 0.02)
      << "measured " << measured << " mm3, analytic " << analytic << " mm3";
}

INSTANTIATE_TEST_SUITE_P(
    IsoValues, PhantomSurface,
    ::testing::Values(
        // Midpoints of the air-tissue and tissue-bone edges, where the
        // sampled surface lies on the analytic one at any resolution.
        Volume_Case{"Skin", (ph::kAirHU + ph::kTissueHU) / 2, 0.0, 0.0},
        Volume_Case{"Shell", (ph::kTissueHU + ph::kBoneHU) / 2, 0.0, 0.0},
        Volume_Case{"ShellTilted", (ph::kTissueHU + ph::kBoneHU) / 2, 15.0, 0.0},
        // Off the midpoint the surfaces follow the ramp, and the small dense
        // spheres need finer voxels to be measured well.
        Volume_Case{"Bone300At1mm", 300.0, 0.0, 1.0},
        Volume_Case{"Dense1mm", (ph::kTissueHU + ph::kMarkerHU) / 2, 0.0, 1.0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Files: names, dropped slices and the derivation attribute.

TEST(PhantomFiles, DroppedSlicesLeaveGapsInNamesAndPositions) {
  ph::Options options;
  options.columns = options.rows = 16;
  options.pixel_spacing = 16.0;
  options.slices = 10;
  options.prefix = "ct_";
  // Leaves seven of the ten slices: 0, 1, 3, 4, 7, 8 and 9.
  options.dropped_slices = {2, 5, 6};
  TempDir dir;
  const std::string folder = Write(options, dir);

  std::vector<std::string> expected;
  for (int k = 0; k < options.slices; ++k) {
    // Names keep the original slice index and are not renumbered, so ct_0003.dcm directly follows
    // ct_0001.dcm in the sorted list.
    if (!options.dropped_slices.count(k)) {
      expected.push_back(folder + "/" + ph::File_Name(options, k));
    }
  }
  ASSERT_EQ(Slice_Files(folder), expected);
  EXPECT_EQ(ph::File_Name(options, 7), "ct_0007.dcm");

  auto reader = Read(folder);
  ASSERT_EQ(reader->GetOutput()->GetDimensions()[2], 7);
  vtkDICOMMetaData* meta = reader->GetMetaData();
  // Counts the files that exist, while k counts slices. Slice 3 is file 2, yet its position and
  // its instance number 4 must still be those of slice 3.
  size_t file = 0;
  for (int k = 0; k < options.slices; ++k) {
    if (options.dropped_slices.count(k)) continue;
    EXPECT_NEAR(meta->Get(int(file), DC::ImagePositionPatient).GetDouble(2),
                ph::Voxel_Position(options, 0, 0, k)[2], 1e-6)
        << expected[file];
    EXPECT_EQ(meta->Get(int(file), DC::InstanceNumber).AsInt(), k + 1);
    ++file;
  }
}

struct Derivation_Case {
  const char* name;
  ph::Derivation derivation;
  // `listed` is what the writer is told; `expected` below names the slices that must carry the
  // attribute. They differ for All, where the list is empty and every slice is expected.
  std::set<int> listed;
  std::string text;
  std::set<int> expected;
};

class PhantomDerivation : public ::testing::TestWithParam<Derivation_Case> {};

TEST_P(PhantomDerivation, PresentExactlyInChosenFiles) {
  const Derivation_Case& c = GetParam();
  ph::Options options;
  options.columns = options.rows = 16;
  options.pixel_spacing = 16.0;
  options.slices = 8;
  options.derivation = c.derivation;
  options.derivation_slices = c.listed;
  options.derivation_text = c.text;
  TempDir dir;
  const std::string folder = Write(options, dir);

  const gdcm::Tag derivation_description(0x0008, 0x2111);
  for (int k = 0; k < options.slices; ++k) {
    gdcm::Reader reader;
    reader.SetFileName((folder + "/" + ph::File_Name(options, k)).c_str());
    ASSERT_TRUE(reader.Read()) << k;
    const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
    // Asks only whether the element is there, so one with an empty value counts as present, which
    // the case ListedEmptyValue depends on.
    const bool present = ds.FindDataElement(derivation_description);
    EXPECT_EQ(present, c.expected.count(k) > 0) << "slice " << k;
    if (!present) continue;
    const gdcm::ByteValue* bytes =
        ds.GetDataElement(derivation_description).GetByteValue();
    // An element without a value gives a null pointer, read here as an empty string. DICOM pads
    // text to an even length, so the 17 characters of "Lossy compression" come back as 18, and the
    // trailing space is removed before comparing.
    std::string value = bytes ? std::string(bytes->GetPointer(),
                                            bytes->GetLength())
                              : std::string();
    while (!value.empty() && value.back() == ' ') value.pop_back();
    EXPECT_EQ(value, c.text) << "slice " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, PhantomDerivation,
    ::testing::Values(
        Derivation_Case{"None", ph::Derivation::None, {}, "Lossy compression", {}},
        Derivation_Case{"All", ph::Derivation::All, {}, "Lossy compression",
                        {0, 1, 2, 3, 4, 5, 6, 7}},
        Derivation_Case{"Listed", ph::Derivation::Listed, {1, 5},
                        "Lossy compression", {1, 5}},
        Derivation_Case{"ListedEmptyValue", ph::Derivation::Listed, {0, 7}, "",
                        {0, 7}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------

TEST(PhantomGeometry, PartsStayApartAndInsideTheDefaultVolume) {
  const ph::Options options;
  // Added as a margin around the parts, so that the soft edge of one does not reach into the next.
  const double ramp = ph::Ramp_Width(options);
  // Points on a sphere, to test one shape against another's grown or shrunk
  // semi-axes (close to the offset surface for these near-round shapes).
  const auto inside = [](const ph::Ellipsoid& e, const ph::Point& p) {
    // The sum of squared offsets, each divided by its semi-axis. Halfway out along all three axes
    // gives 3 * 0.25 = 0.75, which is inside; a point exactly on the surface gives 1 and counts as
    // outside.
    double q = 0;
    for (int a = 0; a < 3; ++a) q += std::pow((p[a] - e.centre[a]) / e.semi_axes[a], 2);
    return q < 1;
  };
  // Works on its own copy, so the shared shapes stay as they are. A negative amount shrinks the
  // shape.
  const auto grown = [](ph::Ellipsoid e, double by) {
    for (double& s : e.semi_axes) s += by;
    return e;
  };
  const auto sphere_points = [](const ph::Point& c, double r) {
    std::vector<ph::Point> points;
    // 25 rings from pole to pole with 48 points each, 1200 in all; the first and last ring fall
    // together in one point.
    for (int i = 0; i <= 24; ++i)
      for (int j = 0; j < 48; ++j) {
        const double th = M_PI * i / 24, phi = 2 * M_PI * j / 48;
        points.push_back({c[0] + r * std::sin(th) * std::cos(phi),
                          c[1] + r * std::sin(th) * std::sin(phi),
                          c[2] + r * std::cos(th)});
      }
    return points;
  };
  // The centres of the first and last voxels, so the bounds tested below are those of the sampled
  // positions, half a voxel inside the outer faces.
  const ph::Point low = ph::Voxel_Position(options, 0, 0, 0);
  const ph::Point high = ph::Voxel_Position(options, options.columns - 1,
                                            options.rows - 1, options.slices - 1);
  // Holds the distances from the volume's centre of the markers already visited. Each new one must
  // differ from them by more than 5 mm, so that distance alone tells the markers apart.
  std::vector<double> distances;
  for (const ph::Marker& m : ph::Markers()) {
    for (const ph::Point& p : sphere_points(m.lps, m.radius + ramp)) {
      // A marker with its margin has to lie between two surfaces: outside the shell, which is
      // grown by a margin of its own, and inside the body.
      EXPECT_FALSE(inside(grown(ph::Shell_Outer(), ramp), p)) << m.name;
      EXPECT_TRUE(inside(ph::Body(), p)) << m.name;
      for (int a = 0; a < 3; ++a) {
        EXPECT_GT(p[a], low[a]) << m.name;
        EXPECT_LT(p[a], high[a]) << m.name;
      }
    }
    for (const ph::Marker& other : ph::Markers()) {
      // Tells a marker from the others by its address, which works only as long as both calls to
      // Markers() give the same objects and not copies.
      if (&other != &m) {
        EXPECT_GT(Distance(m.lps, other.lps), m.radius + other.radius + 2 * ramp);
      }
    }
    for (double d : distances) {
      EXPECT_GT(std::fabs(Distance(m.lps, ph::Volume_Centre()) - d), 5.0) << m.name;
    }
    // Added after the comparison, as otherwise the marker would be compared with itself and fail
    // with a difference of 0.
    distances.push_back(Distance(m.lps, ph::Volume_Centre()));
  }
  for (const ph::Ellipsoid& insert : ph::Inserts()) {
    // Takes the first semi-axis as the radius, so the check covers the whole insert only while
    // inserts are round.
    for (const ph::Point& p : sphere_points(insert.centre, insert.semi_axes[0] + ramp)) {
      EXPECT_TRUE(inside(grown(ph::Shell_Inner(), -ramp), p));
    }
  }
  for (int a = 0; a < 3; ++a) {
    // Measured from the volume's centre, which takes the body to be centred there. With its margin
    // it must end before the last voxel on each axis, so that air surrounds it and its surface
    // closes.
    EXPECT_LT(ph::Volume_Centre()[a] + ph::Body().semi_axes[a] + ramp, high[a]);
    EXPECT_GT(ph::Volume_Centre()[a] - ph::Body().semi_axes[a] - ramp, low[a]);
  }
}

// ---------------------------------------------------------------------------

TEST(PhantomWrite, RefusesBadOptionsAndFoldersInUse) {
  TempDir dir;
  ph::Options small;
  small.columns = small.rows = small.slices = 4;
  std::string error;
  // This first write must succeed, since it sets up the folder that a case below expects to be
  // refused.
  ASSERT_TRUE(ph::Write_Phantom(small, dir / "used", &error)) << error;
  std::ofstream(dir / "file") << "x";

  ph::Options no_columns = small;
  no_columns.columns = 0;
  ph::Options bad_drop = small;
  // Four slices have the indices 0 to 3, so 4 is the first one out of range.
  bad_drop.dropped_slices = {4};
  ph::Options slash = small;
  slash.prefix = "a/b";
  const struct {
    const char* name;
    ph::Options options;
    std::string folder;
  } cases[] = {
      {"no columns", no_columns, dir / "a"},
      {"drop out of range", bad_drop, dir / "b"},
      {"prefix with a slash", slash, dir / "c"},
      {"folder holds a series", small, dir / "used"},
      {"folder under a file", small, dir / "file/sub"},
  };
  for (const auto& c : cases) {
    // Emptied each time, so a message left by the case before cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(ph::Write_Phantom(c.options, c.folder, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // The same folder is accepted under another prefix: what is refused above is a clash with the
  // series already there, not a folder with something in it.
  ph::Options other_prefix = small;
  other_prefix.prefix = "other";
  EXPECT_TRUE(ph::Write_Phantom(other_prefix, dir / "used", &error)) << error;
}

TEST(PhantomCli, ExitStatusAndReport) {
  TempDir dir;
  const std::string cli = ORVEX_PHANTOM_CLI;
  const std::string out = dir / "out.txt";
  // Three outcomes are told apart: 0 for success, 2 for arguments that make no sense, 1 for a
  // request that is well formed but cannot be written.
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"--help", 0},
      {"", 2},
      {"--bogus " + dir / "x", 2},
      {"--columns 0 " + dir / "x", 2},
      {"--drop 1,a " + dir / "x", 2},
      {"--tilt", 2},
      {"--columns 16 --rows 16 --slices 6 --pixel-spacing 16 --drop 1,3 "
       "--tilt 10 --derivation " + dir / "ok",
       0},
      {"--slices 3 " + dir / "ok/slice0000.dcm/under", 1},
  };
  // The order matters: the last case asks for a folder beneath slice0000.dcm, a regular file that
  // the case before it has written.
  for (const auto& c : cases) {
    const std::string command = cli + " " + c.args + " >" + out + " 2>&1";
    const int raw = std::system(command.c_str());
    // std::system gives a wait status, not the exit code. A tool ended by a signal has no exit
    // code, so that is ruled out before one is taken.
    ASSERT_TRUE(WIFEXITED(raw)) << c.args;
    EXPECT_EQ(WEXITSTATUS(raw), c.status)
        << c.args << "\n" << orvex::test::Read_File(out);
  }
  // Six slices less the dropped 1 and 3 leave four, and the failed run after them has added none.
  EXPECT_EQ(Slice_Files(dir / "ok").size(), 4u);

  // Only standard output is redirected this time, so the report must be printed there and not
  // among the errors.
  const std::string command = cli + " --slices 2 " + dir / "again" + " >" + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string report = orvex::test::Read_File(out);
  EXPECT_NE(report.find("Wrote 2 slice files"), std::string::npos) << report;
  for (const ph::Marker& m : ph::Markers()) {
    EXPECT_NE(report.find("Marker " + m.name), std::string::npos) << report;
  }
}

}  // namespace
