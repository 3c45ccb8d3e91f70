// The read stage's reader must load exactly the voxels of the stock
// vtkDICOMReader, and so the same statistics, on every kind of series the
// tests have: generated phantoms, series written here to reach each branch of
// the rescale pass, the real head series and each slice encoding that
// decodes.
#include <gdcmTrace.h>
#include <gtest/gtest.h>
#include <vtkDICOMCTGenerator.h>
#include <vtkDICOMReader.h>
#include <vtkDICOMWriter.h>
#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkImageHistogramStatistics.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkSmartPointer.h>
#include <vtkStringArray.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "intake/series_reader.h"
#include "phantom/phantom.h"
#include "support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
namespace ph = phantom;
using test::TempDir;

std::vector<std::string> Files_In(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

vtkSmartPointer<vtkDICOMReader> Load(vtkSmartPointer<vtkDICOMReader> reader,
                                     const std::vector<std::string>& files) {
  vtkNew<vtkStringArray> names;
  for (const std::string& file : files) names->InsertNextValue(file);
  reader->SetFileNames(names);
  reader->SetMemoryRowOrderToBottomUp();
  reader->Update();
  return reader;
}

struct Statistics {
  double min, max, mean, deviation;
  bool operator==(const Statistics& o) const {
    return min == o.min && max == o.max && mean == o.mean && deviation == o.deviation;
  }
};

Statistics Measure(vtkDICOMReader* reader) {
  vtkNew<vtkImageHistogramStatistics> statistics;
  statistics->SetInputConnection(reader->GetOutputPort());
  statistics->Update();
  return {statistics->GetMinimum(), statistics->GetMaximum(),
          statistics->GetMean(), statistics->GetStandardDeviation()};
}

// Loads `files` with both readers and expects the same image, voxel for
// voxel, and the same statistics. Returns the scalar type loaded.
int Expect_Same_Load(const std::vector<std::string>& files,
                     const std::string& what) {
  const auto stock = Load(vtkSmartPointer<vtkDICOMReader>::New(), files);
  const auto fast = Load(vtkSmartPointer<SeriesReader>::New(), files);
  EXPECT_EQ(fast->GetErrorCode(), stock->GetErrorCode()) << what;
  vtkImageData* a = stock->GetOutput();
  vtkImageData* b = fast->GetOutput();
  int extent_a[6], extent_b[6];
  a->GetExtent(extent_a);
  b->GetExtent(extent_b);
  EXPECT_TRUE(std::equal(extent_a, extent_a + 6, extent_b)) << what;
  EXPECT_EQ(a->GetScalarType(), b->GetScalarType()) << what;
  EXPECT_EQ(a->GetNumberOfScalarComponents(), b->GetNumberOfScalarComponents()) << what;
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(a->GetSpacing()[axis], b->GetSpacing()[axis]) << what;
    EXPECT_EQ(a->GetOrigin()[axis], b->GetOrigin()[axis]) << what;
  }
  vtkDataArray* sa = a->GetPointData()->GetScalars();
  vtkDataArray* sb = b->GetPointData()->GetScalars();
  if (sa == nullptr || sb == nullptr) {
    ADD_FAILURE() << what << ": no scalars";
    return VTK_VOID;
  }
  const size_t bytes = static_cast<size_t>(sa->GetNumberOfValues()) * sa->GetDataTypeSize();
  EXPECT_EQ(sa->GetNumberOfValues(), sb->GetNumberOfValues()) << what;
  if (sa->GetNumberOfValues() == sb->GetNumberOfValues()) {
    EXPECT_EQ(std::memcmp(sa->GetVoidPointer(0), sb->GetVoidPointer(0), bytes), 0)
        << what << ": voxels differ";
  }
  EXPECT_TRUE(Measure(stock) == Measure(fast)) << what << ": statistics differ";
  return a->GetScalarType();
}

std::string Write_Phantom(const ph::Options& options, const TempDir& dir) {
  const std::string folder = dir / "phantom";
  std::string error;
  EXPECT_TRUE(ph::Write_Phantom(options, folder, &error)) << error;
  return folder;
}

TEST(SeriesReader, LoadsThePhantomsVoxels) {
  ph::Options small;  // 64x64x40: below the size that gets huge-page memory
  ph::Options large;  // 160x160x48: above it
  large.columns = large.rows = 160;
  large.slices = 48;
  large.pixel_spacing = 1.6;
  for (const ph::Options& options : {small, large}) {
    TempDir dir;
    const std::string what = std::to_string(options.columns) + " columns";
    EXPECT_EQ(Expect_Same_Load(Files_In(Write_Phantom(options, dir)), what),
              VTK_SHORT) << what;
  }
}

// The large image goes into the reader's own memory, which the load keeps.
TEST(SeriesReader, LargeImageKeepsTheMemoryGivenBeforeTheLoad) {
  ph::Options options;
  options.columns = options.rows = 160;
  options.slices = 48;
  TempDir dir;
  const auto reader =
      Load(vtkSmartPointer<SeriesReader>::New(), Files_In(Write_Phantom(options, dir)));
  const auto address = reinterpret_cast<uintptr_t>(reader->GetOutput()->GetScalarPointer());
  EXPECT_EQ(address % (uintptr_t{2} << 20), 0u);
}

using Rule = std::function<double(int i, int j, int k)>;

// A CT series written here: `type` stored values from `rule`, with the given
// rescale slope and intercept in every file.
std::string Write_Series(const TempDir& dir, int type, const Rule& rule,
                         double slope, double intercept) {
  vtkNew<vtkImageData> image;
  image->SetDimensions(24, 20, 6);
  image->SetSpacing(0.8, 0.8, 2.0);
  image->AllocateScalars(type, 1);
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  vtkIdType id = 0;
  for (int k = 0; k < 6; ++k) {
    for (int j = 0; j < 20; ++j) {
      for (int i = 0; i < 24; ++i) scalars->SetComponent(id++, 0, rule(i, j, k));
    }
  }
  vtkNew<vtkDICOMCTGenerator> generator;
  vtkNew<vtkDICOMWriter> writer;
  writer->SetGenerator(generator);
  writer->SetInputData(image);
  writer->SetRescaleSlope(slope);
  writer->SetRescaleIntercept(intercept);
  writer->SetFilePrefix((dir.path() + "/s").c_str());
  writer->SetFilePattern("%s%04d.dcm");
  writer->Write();
  EXPECT_EQ(writer->GetErrorCode(), 0u);
  return dir.path();
}

// Each branch of the rescale pass: the integer one (stored unsigned or
// signed, loaded as signed or unsigned, clamped at either end or not) and the
// stock one (a slope other than 1, an intercept with a fraction).
TEST(SeriesReader, LoadsTheVoxelsOfEveryRescaleBranch) {
  const Rule ramp = [](int i, int j, int k) { return (i * 37 + j * 11 + k * 5) % 4096; };
  const Rule full_range = [](int i, int j, int k) {
    return (i * 2731 + j * 613 + k * 12007) % 65536;
  };
  const Rule signed_ramp = [](int i, int j, int k) {
    return (i * 37 + j * 11 + k * 5) % 4096 - 2048;
  };
  const struct {
    const char* name;
    int type;
    Rule rule;
    double slope, intercept;
  } cases[] = {
      // The loads below come out as 16-bit voxels, signed or not, and those
      // beyond the type's range are clamped.
      {"unsigned 12-bit, intercept -1024", VTK_UNSIGNED_SHORT, ramp, 1, -1024},
      {"unsigned 16-bit, intercept -1024", VTK_UNSIGNED_SHORT, full_range, 1, -1024},
      {"unsigned 16-bit, intercept -32768", VTK_UNSIGNED_SHORT, full_range, 1, -32768},
      {"unsigned 16-bit, intercept -70000", VTK_UNSIGNED_SHORT, full_range, 1, -70000},
      {"unsigned 12-bit, intercept +1000", VTK_UNSIGNED_SHORT, ramp, 1, 1000},
      {"unsigned 16-bit, intercept +40000", VTK_UNSIGNED_SHORT, full_range, 1, 40000},
      {"signed, intercept +40000", VTK_SHORT, signed_ramp, 1, 40000},
      {"signed, intercept -40000", VTK_SHORT, signed_ramp, 1, -40000},
      {"signed, intercept -1024", VTK_SHORT, signed_ramp, 1, -1024},
      {"signed, intercept 0", VTK_SHORT, signed_ramp, 1, 0},
      {"unsigned, slope 2", VTK_UNSIGNED_SHORT, ramp, 2, -1024},
      {"unsigned, slope 0.5", VTK_UNSIGNED_SHORT, ramp, 0.5, -1024},
      {"unsigned, intercept -1024.5", VTK_UNSIGNED_SHORT, ramp, 1, -1024.5},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Expect_Same_Load(Files_In(Write_Series(dir, c.type, c.rule, c.slope, c.intercept)),
                     c.name);
  }
}

const std::string kSharedData = ORVEX_SHARED_DATA;

TEST(SeriesReader, LoadsTheRealHeadSeries) {
  const std::string folder = kSharedData + "/ct-head-phantom-5mm";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no real series at " << folder;
  Expect_Same_Load(Files_In(folder), "head series");
}

TEST(SeriesReader, LoadsEachSliceEncodingThatDecodes) {
  const std::string folder = kSharedData + "/ct-slice-encodings";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no slice encodings at " << folder;
  // The lossy 12-bit JPEG files make GDCM complain before it decodes them.
  gdcm::Trace::WarningOff();
  int decoded = 0;
  for (const std::string& file : Files_In(folder)) {
    auto stock = Load(vtkSmartPointer<vtkDICOMReader>::New(), {file});
    if (stock->GetErrorCode() != 0) continue;  // deflate, for one
    ++decoded;
    Expect_Same_Load({file}, fs::path(file).filename().string());
  }
  gdcm::Trace::WarningOn();
  EXPECT_GT(decoded, 10);
}

}  // namespace
}  // namespace orvex
