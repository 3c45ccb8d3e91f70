// The read stage's reader must load exactly the voxels of the stock
// vtkDICOMReader, and record the same errors, on every kind of series the
// tests have: generated phantoms and their compressed copies, series written
// here to reach each branch of the rescale pass, the real head series and
// each slice encoding that decodes. The statistics it counts while loading
// must be, to the bit, those the statistics filter measures.
#include <gdcmTrace.h>
#include <gtest/gtest.h>
#include <vtkDICOMCTGenerator.h>
#include <vtkDICOMReader.h>
#include <vtkDICOMSCGenerator.h>
#include <vtkDICOMWriter.h>
#include <vtkDataArray.h>
#include <vtkErrorCode.h>
#include <vtkImageData.h>
#include <vtkIntArray.h>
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
#include "transcode.h"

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

Intensity_Statistics Measure(vtkDICOMReader* reader) {
  vtkNew<vtkImageHistogramStatistics> statistics;
  statistics->SetInputConnection(reader->GetOutputPort());
  statistics->Update();
  Intensity_Statistics measured;
  measured.maximum = statistics->GetMaximum();
  measured.minimum = statistics->GetMinimum();
  measured.mean = statistics->GetMean();
  measured.deviation = statistics->GetStandardDeviation();
  return measured;
}

// Equal to the bit.
bool Same(const Intensity_Statistics& a, const Intensity_Statistics& b) {
  const double va[] = {a.maximum, a.minimum, a.mean, a.deviation};
  const double vb[] = {b.maximum, b.minimum, b.mean, b.deviation};
  return std::memcmp(va, vb, sizeof va) == 0;
}

struct Loaded {
  int scalar_type = VTK_VOID;
  bool counted = false;  // the reader offered its own statistics
};

// Loads `files` with both readers and expects the same image, voxel for
// voxel, the same error code, and statistics the same as the filter's on the
// stock image, whether the reader counted them or the filter measures them.
Loaded Expect_Same_Load(const std::vector<std::string>& files,
                        const std::string& what) {
  const auto stock = Load(vtkSmartPointer<vtkDICOMReader>::New(), files);
  const auto fast_reader = vtkSmartPointer<SeriesReader>::New();
  const auto fast = Load(fast_reader, files);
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
    return {};
  }
  const size_t bytes = static_cast<size_t>(sa->GetNumberOfValues()) * sa->GetDataTypeSize();
  EXPECT_EQ(sa->GetNumberOfValues(), sb->GetNumberOfValues()) << what;
  if (sa->GetNumberOfValues() == sb->GetNumberOfValues()) {
    EXPECT_EQ(std::memcmp(sa->GetVoidPointer(0), sb->GetVoidPointer(0), bytes), 0)
        << what << ": voxels differ";
  }
  const Intensity_Statistics measured = Measure(stock);
  Loaded loaded{a->GetScalarType()};
  Intensity_Statistics counted;
  loaded.counted = fast_reader->Loaded_Statistics(&counted);
  if (loaded.counted) {
    EXPECT_TRUE(Same(counted, measured))
        << what << ": counted max " << counted.maximum << " min " << counted.minimum
        << " mean " << counted.mean << " sd " << counted.deviation << ", measured max "
        << measured.maximum << " min " << measured.minimum << " mean " << measured.mean
        << " sd " << measured.deviation;
  }
  EXPECT_TRUE(Same(Measure(fast), measured)) << what << ": statistics differ";
  return loaded;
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
    const Loaded loaded = Expect_Same_Load(Files_In(Write_Phantom(options, dir)), what);
    EXPECT_EQ(loaded.scalar_type, VTK_SHORT) << what;
    EXPECT_TRUE(loaded.counted) << what;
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
// With `one_file` the slices are the frames of one secondary-capture file
// (the writer makes no multi-frame CT).
std::string Write_Series(const TempDir& dir, int type, const Rule& rule,
                         double slope, double intercept, bool one_file = false) {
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
  vtkNew<vtkDICOMCTGenerator> ct;
  vtkNew<vtkDICOMSCGenerator> secondary_capture;
  vtkNew<vtkDICOMWriter> writer;
  if (one_file) {
    writer->SetGenerator(secondary_capture);
  } else {
    writer->SetGenerator(ct);
  }
  writer->SetInputData(image);
  writer->SetRescaleSlope(slope);
  writer->SetRescaleIntercept(intercept);
  writer->SetFilePrefix((dir.path() + "/s").c_str());
  writer->SetFilePattern("%s%04d.dcm");
  if (one_file) writer->SetFileDimensionality(3);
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
    const Loaded loaded = Expect_Same_Load(
        Files_In(Write_Series(dir, c.type, c.rule, c.slope, c.intercept)), c.name);
    // Counted whenever the voxels are 16-bit integers, measured otherwise.
    EXPECT_EQ(loaded.counted, loaded.scalar_type == VTK_SHORT ||
                                  loaded.scalar_type == VTK_UNSIGNED_SHORT)
        << c.name;
  }
}

// A file of many frames loads the stock way, and the filter measures it.
TEST(SeriesReader, LoadsAMultiFrameFileTheStockWay) {
  const Rule ramp = [](int i, int j, int k) { return (i * 37 + j * 11 + k * 5) % 4096; };
  TempDir dir;
  const std::vector<std::string> files =
      Files_In(Write_Series(dir, VTK_UNSIGNED_SHORT, ramp, 1, -1024, true));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(Expect_Same_Load(files, "multi-frame").counted);
}

// Compressed copies of a phantom, each slice decoded on whichever thread.
TEST(SeriesReader, LoadsCompressedCopiesOfAPhantom) {
  ph::Options options;
  options.slices = 24;
  TempDir dir;
  const std::string plain = Write_Phantom(options, dir);
  gdcm::Trace::WarningOff();  // GDCM corrects the stored bits of some streams
  for (const test::Encoding& encoding : test::kLosslessEncodings) {
    const std::string copy = dir / encoding.name;
    std::string error;
    ASSERT_TRUE(test::Transcode_Series(plain, copy, encoding.syntax, &error)) << error;
    const Loaded loaded = Expect_Same_Load(Files_In(copy), encoding.name);
    EXPECT_TRUE(loaded.counted) << encoding.name;
  }
  gdcm::Trace::WarningOn();
}

// Slices cut short in their pixel data after the headers were read (the
// header scan notices a slice already short): the same voxels and error code
// as the stock reader, which records the failure of each file and goes on.
TEST(SeriesReader, SlicesCutShortWhileLoadingGiveTheStockErrorCode) {
  ph::Options options;
  options.slices = 16;
  TempDir dir;
  const std::string folder = Write_Phantom(options, dir);
  std::vector<std::string> files = Files_In(folder);
  const auto Prepare = [&](vtkSmartPointer<vtkDICOMReader> reader) {
    vtkNew<vtkStringArray> names;
    for (const std::string& file : files) names->InsertNextValue(file);
    reader->SetFileNames(names);
    reader->SetMemoryRowOrderToBottomUp();
    reader->UpdateInformation();
    return reader;
  };
  const auto stock = Prepare(vtkSmartPointer<vtkDICOMReader>::New());
  const auto fast = Prepare(vtkSmartPointer<SeriesReader>::New());
  for (const auto& [file, bytes] : {std::pair{3, 100}, {9, 5000}, {12, 8000}}) {
    fs::resize_file(files[file], fs::file_size(files[file]) - bytes);
  }
  fs::remove(files[14]);  // a code of its own: the one kept tells the order
  stock->Update();
  fast->Update();
  EXPECT_NE(stock->GetErrorCode(), 0u);
  EXPECT_EQ(fast->GetErrorCode(), stock->GetErrorCode());
  vtkDataArray* a = stock->GetOutput()->GetPointData()->GetScalars();
  vtkDataArray* b = fast->GetOutput()->GetPointData()->GetScalars();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_EQ(a->GetNumberOfValues(), b->GetNumberOfValues());
  // The slices of whole files are the same; the rest of a short slice is
  // whatever its memory held.
  const vtkIdType slice = a->GetNumberOfValues() / options.slices;
  for (int k = 0; k < options.slices; ++k) {
    const int file = static_cast<int>(stock->GetFileIndexArray()->GetComponent(k, 0));
    if (file == 3 || file == 9 || file == 12 || file == 14) continue;
    EXPECT_EQ(std::memcmp(a->GetVoidPointer(k * slice), b->GetVoidPointer(k * slice),
                          slice * a->GetDataTypeSize()),
              0)
        << "slice " << k;
  }
}

// A compressed slice GDCM cannot decode makes the load fail; the stock
// reader keeps whatever the buffer held and reports nothing.
TEST(SeriesReader, ASliceThatDoesNotDecodeIsAnError) {
  ph::Options options;
  options.slices = 12;
  TempDir dir;
  const std::string copy = dir / "j2k";
  std::string error;
  ASSERT_TRUE(test::Transcode_Series(Write_Phantom(options, dir), copy,
                                     gdcm::TransferSyntax::JPEG2000Lossless, &error))
      << error;
  const std::vector<std::string> files = Files_In(copy);
  ASSERT_TRUE(test::Spoil_Jpeg2000_Stream(files[5]));
  gdcm::Trace::WarningOff();
  gdcm::Trace::ErrorOff();
  const auto stock = Load(vtkSmartPointer<vtkDICOMReader>::New(), files);
  const auto fast = Load(vtkSmartPointer<SeriesReader>::New(), files);
  gdcm::Trace::ErrorOn();
  gdcm::Trace::WarningOn();
  EXPECT_EQ(stock->GetErrorCode(), 0u);
  EXPECT_EQ(fast->GetErrorCode(), static_cast<unsigned long>(vtkErrorCode::FileFormatError));
  // The other slices are whole.
  vtkImageData* a = stock->GetOutput();
  vtkImageData* b = fast->GetOutput();
  const int slices = a->GetDimensions()[2];
  ASSERT_EQ(slices, 12);
  const size_t slice_bytes = static_cast<size_t>(a->GetDimensions()[0]) *
                             a->GetDimensions()[1] * a->GetScalarSize();
  for (int k = 0; k < slices; ++k) {
    const auto* pa = static_cast<const char*>(a->GetScalarPointer()) + k * slice_bytes;
    const auto* pb = static_cast<const char*>(b->GetScalarPointer()) + k * slice_bytes;
    if (stock->GetFileIndexArray()->GetComponent(k, 0) == 5) continue;
    EXPECT_EQ(std::memcmp(pa, pb, slice_bytes), 0) << "slice " << k;
  }
}

// The counted statistics are offered only for the output as loaded.
TEST(SeriesReader, CountedStatisticsBelongToTheOutputAsLoaded) {
  TempDir first_dir, second_dir;
  ph::Options options;
  const std::vector<std::string> first = Files_In(Write_Phantom(options, first_dir));
  options.slices = 20;
  options.seed = 7;
  const std::vector<std::string> second = Files_In(Write_Phantom(options, second_dir));

  const auto reader = vtkSmartPointer<SeriesReader>::New();
  Load(reader, first);
  Intensity_Statistics counted;
  ASSERT_TRUE(reader->Loaded_Statistics(&counted));
  EXPECT_TRUE(Same(counted, Measure(reader)));

  // Voxels changed after the load: the filter must measure them.
  reader->GetOutput()->GetPointData()->GetScalars()->Modified();
  EXPECT_FALSE(reader->Loaded_Statistics(&counted));

  // Other files set but not yet loaded: the output is not the reader's now.
  vtkNew<vtkStringArray> names;
  for (const std::string& file : second) names->InsertNextValue(file);
  reader->SetFileNames(names);
  EXPECT_FALSE(reader->Loaded_Statistics(&counted));
  reader->Update();
  ASSERT_TRUE(reader->Loaded_Statistics(&counted));
  EXPECT_TRUE(Same(counted, Measure(reader)));

  // Told not to count: the same voxels, and no statistics offered.
  const auto uncounted = vtkSmartPointer<SeriesReader>::New();
  uncounted->Set_Count_Voxels(false);
  Load(uncounted, second);
  EXPECT_FALSE(uncounted->Loaded_Statistics(&counted));
  vtkDataArray* a = reader->GetOutput()->GetPointData()->GetScalars();
  vtkDataArray* b = uncounted->GetOutput()->GetPointData()->GetScalars();
  ASSERT_EQ(a->GetDataSize(), b->GetDataSize());
  EXPECT_EQ(std::memcmp(a->GetVoidPointer(0), b->GetVoidPointer(0),
                        static_cast<size_t>(a->GetDataSize()) * a->GetDataTypeSize()),
            0);
}

const std::string kSharedData = ORVEX_SHARED_DATA;

TEST(SeriesReader, LoadsTheRealHeadSeries) {
  const std::string folder = kSharedData + "/ct-head-phantom-5mm";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no real series at " << folder;
  EXPECT_TRUE(Expect_Same_Load(Files_In(folder), "head series").counted);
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
