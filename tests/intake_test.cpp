// The read stage: which files are taken, which are passed over and named, the
// compression probe, the statistics, and series that do not load whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <vtkDICOMReader.h>
#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>

#include "control/surface_modeler.h"
#include "orvex.h"
#include "phantom/phantom.h"
#include "support.h"
#include "transcode.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
namespace ph = phantom;
using test::Read_Lines;
using test::Split_Lines;
using test::TempDir;
using Lines = std::vector<std::string>;

// A failed write is recorded as a non-fatal failure and the path is returned all the same, so the
// call can be nested inside Read_Folder; the tests after it then fail on what they read.
std::string Write_Series(const ph::Options& options, const std::string& folder) {
  std::string error;
  EXPECT_TRUE(ph::Write_Phantom(options, folder, &error)) << error;
  return folder;
}

// A small series; slice k is "slice%04d.dcm".
ph::Options Small() {
  // Slices are numbered 0 to 15, enough for the listing to reach the probed position 5 and leave
  // many slices beyond it. Tests copy these options and change single fields.
  ph::Options options;
  options.columns = 48;
  options.rows = 48;
  options.slices = 16;
  options.pixel_spacing = 5.0;
  options.slice_spacing = 12.0;
  return options;
}

// The name is built from the options of Small(), so it fits only folders whose files are named as
// that series names them; k counts from 0.
std::string Slice(const std::string& folder, int k) {
  return folder + "/" + ph::File_Name(Small(), k);
}

// What the read stage did, seen from outside.
struct Read {
  // Standard output, standard error and the log file, split into lines. Skip notices are expected
  // on standard error, so they stay apart from the console text.
  Lines console, notices, log;
  SurfaceModeler modeler;
  vtkSmartPointer<vtkDICOMReader> reader;
  // The depth of the loaded volume, which shows how many slices were really stacked, not how many
  // files the folder holds.
  int Slices() const { return reader->GetOutput()->GetDimensions()[2]; }
};

// Runs the read stage alone, without modelling. The log goes to scratch, which may also be the
// parent of the folder read: the log then lies beside the series and is not listed with it.
std::unique_ptr<Read> Read_Folder(const std::string& folder,
                                  const TempDir& scratch) {
  vtkObject::GlobalWarningDisplayOff();  // as every call does first
  auto read = std::make_unique<Read>();
  read->modeler.log_Path = scratch / "logFile.txt";
  read->modeler.log_Reset = 1;
  // Both streams are captured only around the call. Each capture has to be ended before the next
  // one starts, since googletest allows one capture per stream at a time.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  read->reader = read->modeler.Read_Dicom(folder.c_str());
  read->notices = Split_Lines(testing::internal::GetCapturedStderr());
  read->console = Split_Lines(testing::internal::GetCapturedStdout());
  // Read into memory here, so the result stays usable after the scratch folder is deleted.
  read->log = Read_Lines(scratch / "logFile.txt");
  return read;
}

// Compares whole lines, not parts of them: a line with a prefix or a trailing space does not count
// as found.
bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Minimum, maximum, mean and deviation over the voxels, computed here. The
// deviation is the sample deviation (divided by n - 1), as the toolkit's
// statistics report it.
struct Moments {
  double min, max, mean, sd;
};
// Needs at least two voxels, as it divides by count and by count - 1. For the values 1, 2, 3: sum
// is 6, sum2 is 14, the mean is 2, and the deviation is sqrt((14 - 3 * 4) / 2) = 1.
Moments Moments_Of(vtkImageData* image) {
  const vtkIdType count = image->GetNumberOfPoints();
  double min = INFINITY, max = -INFINITY, sum = 0, sum2 = 0;
  for (vtkIdType i = 0; i < count; ++i) {
    const double v = image->GetPointData()->GetScalars()->GetTuple1(i);
    min = std::min(min, v);
    max = std::max(max, v);
    sum += v;
    sum2 += v * v;
  }
  const double mean = sum / count;
  return {min, max, mean,
          std::sqrt((sum2 - count * mean * mean) / (count - 1))};
}

// Six significant digits with trailing zeros dropped: -1000 gives "-1000", 12.3456789 gives
// "12.3457". Expected lines are compared as text, so the number format is under test too.
std::string G(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Checks the same four values in three places: the modeler's fields, the end of the console and
// the end of the log. Both texts must hold at least four lines, and nothing may be printed after
// the statistics.
void Expect_Statistics_Of_Loaded_Voxels(const Read& read) {
  const Moments m = Moments_Of(read.reader->GetOutput());
  EXPECT_EQ(read.modeler.source_Min, static_cast<int32_t>(m.min));
  EXPECT_EQ(read.modeler.source_Max, static_cast<int32_t>(m.max));
  EXPECT_NEAR(read.modeler.source_Avg, m.mean, 1e-9 * std::abs(m.mean));
  // The tolerance is wider than for the mean because Moments_Of subtracts two large, nearly equal
  // sums, which costs digits.
  EXPECT_NEAR(read.modeler.source_StdDev, m.sd, 1e-6 * m.sd);
  const Lines console_tail(read.console.end() - 4, read.console.end());
  EXPECT_EQ(console_tail,
            (Lines{"source_Max: " + G(m.max), "source_Min: " + G(m.min),
                   "source_Avg: " + G(read.modeler.source_Avg),
                   "source_StdDev: " + G(read.modeler.source_StdDev)}));
  const Lines log_tail(read.log.end() - 4, read.log.end());
  EXPECT_EQ(log_tail,
            (Lines{"source_Max = " + G(m.max), "source_Min = " + G(m.min),
                   "source_Avg = " + G(read.modeler.source_Avg),
                   "source_StdDev = " + G(read.modeler.source_StdDev)}));
  // The expected lines above are built from the modeler's own average and deviation. These two
  // checks tie that text to the values computed independently here.
  EXPECT_EQ(G(read.modeler.source_Avg), G(m.mean));
  EXPECT_EQ(G(read.modeler.source_StdDev), G(m.sd));
}

TEST(Intake, PhantomLoadsWholeInHounsfieldUnitsWithExactStatistics) {
  TempDir dir;
  const std::string folder = Write_Series(Small(), dir / "series");
  const auto read = Read_Folder(folder, dir);
  EXPECT_EQ(read->Slices(), 16);
  EXPECT_TRUE(read->notices.empty());
  EXPECT_EQ(read->modeler.source_Min, -1000);  // air, not the stored 24
  EXPECT_EQ(read->modeler.source_Max, 3000);   // markers
  EXPECT_EQ(read->modeler.compression_Dicom, 0);
  EXPECT_EQ(read->modeler.series_Incomplete, 0);
  EXPECT_EQ((Lines(read->console.begin(), read->console.begin() + 2)),
            (Lines{"", "In Read_Dicom Function"}));
  // Fatal on a mismatch, so that the index below and the four-line tail in the helper stay within
  // the log.
  ASSERT_EQ(read->log.size(), 5u);  // opening line and four statistics
  EXPECT_EQ(read->log[0], "In Read_Dicom Function: 54");
  Expect_Statistics_Of_Loaded_Voxels(*read);
}

TEST(Intake, RealSeriesLoadsWholeWithExactStatistics) {
  const std::string folder =
      std::string(ORVEX_SHARED_DATA) + "/ct-head-phantom-5mm";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no real data at " << folder;
  TempDir dir;
  const auto read = Read_Folder(folder, dir);
  int dims[3];
  read->reader->GetOutput()->GetDimensions(dims);
  EXPECT_EQ(dims[0], 512);
  EXPECT_EQ(dims[1], 512);
  EXPECT_EQ(dims[2], 28);
  EXPECT_TRUE(read->notices.empty());
  EXPECT_EQ(read->modeler.series_Incomplete, 0);
  EXPECT_EQ(read->modeler.source_Min, -1024);
  EXPECT_EQ(read->modeler.source_Max, 782);
  Expect_Statistics_Of_Loaded_Voxels(*read);
}

// Every lossless encoding of one real slice loads to the voxels of the
// uncompressed file, and a file the reader cannot decode never passes as a
// whole series.
TEST(Intake, LosslessEncodingsLoadTheSameVoxels) {
  const std::string folder =
      std::string(ORVEX_SHARED_DATA) + "/ct-slice-encodings";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no real data at " << folder;
  // Each file is loaded as a series of one, in a folder that is gone when the lambda returns; the
  // comparison works on voxels already in memory. With ".", ".." and one file the listing never
  // reaches position 5, so the probe plays no part.
  const auto load = [](const std::string& file) {
    TempDir dir;
    fs::create_directory(dir / "one");
    fs::copy_file(file, dir / "one/slice.dcm");
    return Read_Folder(dir / "one", dir);
  };
  // Must outlive the loop: expected is a plain pointer to the output owned by this reader.
  const auto reference = load(folder + "/CTImage.dcm");
  vtkImageData* expected = reference->reader->GetOutput();
  ASSERT_EQ(expected->GetNumberOfPoints(), 512 * 512);
  const char* lossless[] = {
      "LittleEndianImplicitTransferSyntax_1.2.840.10008.1.2",
      "LittleEndianExplicitTransferSyntax_1.2.840.10008.1.2.1",
      "BigEndianExplicitTransferSyntax_1.2.840.10008.1.2.2",
      "RLELosslessTransferSyntax_1.2.840.10008.1.2.5",
      "JPEGProcess14TransferSyntax_1.2.840.10008.1.2.4.57",
      "JPEGProcess14SV1TransferSyntax_1.2.840.10008.1.2.4.70",
      "JPEGLSLosslessTransferSyntax_1.2.840.10008.1.2.4.80",
      "JPEG2000LosslessOnlyTransferSyntax_1.2.840.10008.1.2.4.90",
  };
  for (const char* encoding : lossless) {
    const auto read = load(folder + "/CTImage.dcm_" + encoding + ".dcm");
    vtkImageData* image = read->reader->GetOutput();
    // Fatal, because the loop below indexes both images with one counter and would run past the
    // shorter one.
    ASSERT_EQ(image->GetNumberOfPoints(), expected->GetNumberOfPoints())
        << encoding;
    vtkIdType differing = 0;
    for (vtkIdType i = 0; i < image->GetNumberOfPoints(); ++i) {
      // Differences are counted and checked once, so a wrong decode gives one failure instead of
      // up to 262144.
      differing += image->GetPointData()->GetScalars()->GetTuple1(i) !=
                   expected->GetPointData()->GetScalars()->GetTuple1(i);
    }
    EXPECT_EQ(differing, 0) << encoding;
    EXPECT_EQ(read->modeler.series_Incomplete, 0) << encoding;
  }
  // Deflate does not parse with this reader: no model may come of it.
  const auto deflated = load(
      folder +
      "/CTImage.dcm_DeflatedExplicitVRLittleEndianTransferSyntax_1.2.840.10008.1.2.1.99.dcm");
  // Two outcomes are accepted: the series is flagged incomplete, or no voxels were loaded at all.
  EXPECT_TRUE(deflated->modeler.series_Incomplete == 1 ||
              deflated->reader->GetOutput()->GetNumberOfPoints() == 0);
}

// The probe reads sorted listing position 5, counting "." and "..": with
// slices only, that is slice 3. Only that file decides the flag.
TEST(Intake, CompressionFlagFollowsTheFileAtListingPositionFive) {
  struct Case {
    const char* name;
    ph::Derivation derivation;
    std::set<int> slices;
    std::string text;
    // With four of them the sorted listing is ".", "..", ".hidden0" to ".hidden3", which puts
    // ".hidden3" at position 5. It carries the derivation like every slice, yet the expected flag
    // is 0 and no failure is reported.
    int extra_dot_files;  // hidden files that come before the slices
    bool subfolder_at_5;
    uint8_t flag;
    // Tells a probe that failed from one that found nothing: both leave the flag at 0, but only
    // the first prints the failure line.
    bool probe_fails;
  };
  const Case cases[] = {
      {"only the probed file", ph::Derivation::Listed, {3}, "Lossy", 0, false, 1, false},
      {"all but the probed file", ph::Derivation::Listed, {0, 1, 2, 4, 5, 6}, "Lossy", 0, false, 0, false},
      {"every file", ph::Derivation::All, {}, "Lossy", 0, false, 1, false},
      {"no file", ph::Derivation::None, {}, "Lossy", 0, false, 0, false},
      {"present with an empty value", ph::Derivation::Listed, {3}, "", 0, false, 1, false},
      {"a dot-name at position 5", ph::Derivation::All, {}, "Lossy", 4, false, 0, false},
      {"a subfolder at position 5", ph::Derivation::All, {}, "Lossy", 0, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ph::Options options = Small();
    options.derivation = c.derivation;
    options.derivation_slices = c.slices;
    options.derivation_text = c.text;
    const std::string folder = Write_Series(options, dir / "series");
    for (int i = 0; i < c.extra_dot_files; ++i) {
      fs::copy_file(Slice(folder, 0), folder + "/.hidden" + std::to_string(i));
    }
    // "." sorts before "x", so this name falls between slice0002.dcm and slice0003.dcm: positions
    // 2 to 4 are slices 0 to 2, and the folder takes position 5.
    if (c.subfolder_at_5) fs::create_directory(folder + "/slice0002x");
    const auto read = Read_Folder(folder, dir);

    EXPECT_EQ(read->modeler.compression_Dicom, c.flag);
    EXPECT_EQ(Contains(read->console, "compression_Dicom = 1"), c.flag == 1);
    EXPECT_EQ(Contains(read->log, "compression_Dicom: 121"), c.flag == 1);
    EXPECT_EQ(Contains(read->console, "Failed Reading Dicom!"), c.probe_fails);
    EXPECT_EQ(Contains(read->log, "Failed Reading Dicom!: 101"), c.probe_fails);
    // Holds for all cases: neither the hidden copies of slice 0 nor the subfolder, nor a failed
    // probe, changes what is loaded.
    EXPECT_EQ(read->Slices(), 16);
  }
}

TEST(Intake, FewerThanSixEntriesMeansNoProbe) {
  TempDir dir;
  // Three slices with "." and ".." make five entries, positions 0 to 4. Every slice carries the
  // derivation, so a flag of 0 shows that none was probed.
  ph::Options options = Small();
  options.slices = 3;
  options.derivation = ph::Derivation::All;
  const auto read = Read_Folder(Write_Series(options, dir / "series"), dir);
  EXPECT_EQ(read->modeler.compression_Dicom, 0);
  EXPECT_EQ(read->log.size(), 5u);  // opening line and four statistics
}

// Notices name exactly the entries that are not slices; dot-names get none;
// every slice still loads, whatever bytes its name holds.
TEST(Intake, SkipNoticesNameExactlyTheEntriesPassedOver) {
  TempDir dir;
  const std::string folder = Write_Series(Small(), dir / "series");
  fs::create_directory(folder + "/sub");
  fs::create_directory(folder + "/.dotfolder");
  // A readable copy of slice 0: were hidden files taken, the volume would not have 16 slices.
  fs::copy_file(Slice(folder, 0), folder + "/.hidden.dcm");
  std::ofstream(folder + "/notes.txt") << "not a slice\n";
  std::ofstream(folder + "/zero.dcm");
  // An accented name in UTF-8, and the same letter as a lone Latin-1 byte.
  fs::rename(Slice(folder, 5), folder + "/slic\xC3\xA9" "0005.dcm");
  // The literal is split because a hex escape swallows every hex digit after it; unsplit, the
  // zeros and the 6 would belong to the escape.
  fs::rename(Slice(folder, 6), folder + "/slic\xE9" "0006.dcm");

  const auto read = Read_Folder(folder, dir);
  // The comparison is exact, so it also fixes the order of the notices, sorted by name, and shows
  // that the two dot-names get none.
  EXPECT_EQ(read->notices, (Lines{"Skipping file " + folder + "/notes.txt",
                                  "Skipping file " + folder + "/sub",
                                  "Skipping file " + folder + "/zero.dcm"}));
  EXPECT_EQ(read->Slices(), 16);
  EXPECT_EQ(read->modeler.series_Incomplete, 0);
}

TEST(Intake, RelativeFolderPathIsListedAndTestedOnce) {
  TempDir dir;
  Write_Series(Small(), dir / "series");
  fs::create_directory(dir / "series/sub");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto read = Read_Folder("series", dir);
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary folder is removed.
  fs::current_path(before);
  // The notice keeps the path as the caller gave it, with the folder named once and not made
  // absolute.
  EXPECT_EQ(read->notices, (Lines{"Skipping file series/sub"}));
  EXPECT_EQ(read->Slices(), 16);
}

// Whole calls on folders that are broken in the ways real folders are.
TEST(Intake, BrokenFoldersNeverYieldAPartialModel) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the folder
    bool written;
    // Separate from written: a folder without any slices gives no model either, but there is no
    // series to call incomplete.
    bool incomplete_line;
  };
  const auto series = [](const TempDir& dir) {
    return Write_Series(Small(), dir / "series");
  };
  const Case cases[] = {
      {"missing folder", [](const TempDir& dir) { return dir / "nowhere"; },
       false, false},
      {"empty folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "empty");
         return dir / "empty";
       },
       false, false},
      {"only files that are not DICOM",
       [](const TempDir& dir) {
         fs::create_directory(dir / "text");
         for (const char* n : {"a.txt", "b.jpg", "c"}) {
           std::ofstream(dir / "text/" + n) << "hello\n";
         }
         return dir / "text";
       },
       false, false},
      {"a zero-byte file among the slices",
       [&](const TempDir& dir) {
         const std::string f = series(dir);
         // Sorts right after slice 7, in the middle of the series. Unlike a truncated slice, an
         // empty file is passed over and the model is still written.
         std::ofstream(f + "/slice0007b.dcm");
         return f;
       },
       true, false},
      {"a slice cut short in its pixel data",
       [&](const TempDir& dir) {
         const std::string f = series(dir);
         // A slice has 48 * 48 = 2304 pixels of at least one byte, so losing 1500 bytes cuts into
         // the pixel data and leaves the header whole.
         fs::resize_file(Slice(f, 7), fs::file_size(Slice(f, 7)) - 1500);
         return f;
       },
       false, true},
      {"a compressed slice that does not decode",
       [&](const TempDir& dir) {
         const std::string f = dir / "j2k";
         std::string error;
         EXPECT_TRUE(test::Transcode_Series(series(dir), f,
                                            gdcm::TransferSyntax::JPEG2000Lossless,
                                            &error))
             << error;
         // Spoiled after transcoding, so one slice of an otherwise valid compressed series fails,
         // and only when its pixels are decoded.
         EXPECT_TRUE(test::Spoil_Jpeg2000_Stream(Slice(f, 7)));
         return f;
       },
       false, true},
      {"two slices",
       [](const TempDir& dir) {
         ph::Options options = Small();
         options.slices = 2;
         return Write_Series(options, dir / "two");
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = c.make(dir);
    // Beside the input folder, not in it, so the output is never listed as input.
    const std::string out = dir / "out";
    fs::create_directory(out);
    // A call that writes no model leaves none under its name: an earlier
    // call's would be taken for this one's.
    std::ofstream(out + "/model.stl") << "earlier model";
    testing::internal::CaptureStdout();
    const bool written = Orvex(folder, out, "model", false, 620, nullptr);
    const Lines console = Split_Lines(testing::internal::GetCapturedStdout());
    const Lines log = Read_Lines(out + "/logFile.txt");

    EXPECT_EQ(written, c.written);
    const std::string line =
        "Series could not be read whole: no model will be written";
    EXPECT_EQ(Contains(console, line), c.incomplete_line);
    EXPECT_EQ(Contains(log, line), c.incomplete_line);
    EXPECT_EQ(Contains(log, "No model written"), !c.written);
    // A prefix test, since the time that follows differs from run to run. It also requires the
    // closing line to come last in the log, even when no model is written.
    EXPECT_EQ(log.back().rfind("3D Modeling Total Processing Time : ", 0), 0u);
    EXPECT_EQ(Contains(console, "Earlier model removed"), !c.written);
    EXPECT_EQ(Contains(log, "Earlier model removed"), !c.written);
    EXPECT_EQ(fs::exists(out + "/model.stl"), c.written);
    // Nothing else may remain in the output folder, such as a partly written or temporary file.
    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "model.stl" || name == "logFile.txt") << name;
    }
  }
}

}  // namespace
}  // namespace orvex
