// Folders that hold several series: the one with the most slices is modelled
// and every file of the others gets the skip notice.
#include <gtest/gtest.h>

#include <vtkDICOMReader.h>
#include <vtkImageData.h>

#include "control/surface_modeler.h"
#include "intake/intake.h"
#include "phantom_folder.h"

namespace orvex {
namespace {

using test::Call_Orvex;
using test::Has_Line;
using test::Outcome;
using test::TempDir;

const char kSeveral[] =
    "Several series in the folder: the one with the most slices is read";

TEST(SeriesChoice, MostFilesWinsAndTiesGoToTheFirstInTheList) {
  struct Case {
    const char* what;
    std::vector<std::string> uids;  // per file, in list order
    std::vector<bool> keep;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"one series", {"a", "a", "a"}, {true, true, true}},
      {"no UID at all is one series", {"", ""}, {true, true}},
      {"larger series later", {"s", "a", "a", "b", "b", "b"},
       {false, false, false, true, true, true}},
      {"interleaved", {"a", "b", "a", "b", "b"},
       {false, true, false, true, true}},
      {"tie: first file decides", {"b", "a", "a", "b"},
       {true, false, false, true}},
      {"tie of three", {"c", "b", "a"}, {true, false, false}},
      {"files without UID form their own series", {"", "a", "", ""},
       {true, false, true, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Largest_Series(c.uids), c.keep) << c.what;
  }
}

struct Loaded {
  Outcome call;
  int dimensions[3] = {0, 0, 0};
};

Loaded Load(const std::string& input, const std::string& output) {
  Loaded loaded;
  loaded.call = Call_Orvex(input, output);
  SurfaceModeler modeler;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  modeler.Read_Dicom(input.c_str())->GetOutput()->GetDimensions(
      loaded.dimensions);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return loaded;
}

// A scanner-like export: the series wanted, a thick reconstruction of
// another size and a one-image scout. The model is the one of the largest
// series alone, the listing position that the probe reads is the same file.
TEST(SeriesChoice, ExportWithSeveralSeriesModelsTheLargest) {
  TempDir mixed, alone;
  const auto wanted = test::Small_Series("a", 10, 32, 3);
  test::Write_Series(wanted, mixed.path());
  test::Write_Series(wanted, alone.path());
  test::Write_Series(test::Small_Series("b", 6, 24, 4), mixed.path());
  test::Write_Series(test::Small_Series("s", 1, 32, 1), mixed.path());

  TempDir out_mixed, out_alone;
  const Loaded from_mixed = Load(mixed.path(), out_mixed.path());
  const Loaded from_alone = Load(alone.path(), out_alone.path());

  EXPECT_TRUE(from_mixed.call.result);
  EXPECT_EQ(std::vector<int>(from_mixed.dimensions, from_mixed.dimensions + 3),
            (std::vector<int>{32, 32, 10}));
  std::string notices;
  for (const char* name : {"b0000.dcm", "b0001.dcm", "b0002.dcm", "b0003.dcm",
                           "b0004.dcm", "b0005.dcm", "s0000.dcm"}) {
    notices += "Skipping file " + (mixed / name) + "\n";
  }
  EXPECT_EQ(from_mixed.call.errors, notices);
  EXPECT_TRUE(Has_Line(from_mixed.call.console, kSeveral));
  EXPECT_TRUE(Has_Line(test::Read_Lines(out_mixed / "logFile.txt"), kSeveral));
  EXPECT_EQ(from_mixed.call.model, from_alone.call.model);

  // The one-series folder runs as it always did: no notice, no new line.
  EXPECT_EQ(from_alone.call.errors, "");
  EXPECT_FALSE(Has_Line(from_alone.call.console, kSeveral));
  std::vector<std::string> without = from_mixed.call.console;
  without.erase(std::find(without.begin(), without.end(), kSeveral));
  EXPECT_EQ(without, from_alone.call.console);
}

TEST(SeriesChoice, EqualSeriesGoToTheOneListedFirst) {
  TempDir input, output;
  test::Write_Series(test::Small_Series("q", 6, 32, 1), input.path());
  test::Write_Series(test::Small_Series("p", 6, 24, 2), input.path());
  const Loaded loaded = Load(input.path(), output.path());
  EXPECT_EQ(loaded.dimensions[0], 24) << "p0000.dcm comes first";
  EXPECT_EQ(loaded.call.errors.find("Skipping file " + (input / "p")),
            std::string::npos);
  EXPECT_NE(loaded.call.errors.find("Skipping file " + (input / "q0000.dcm")),
            std::string::npos);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// A large export: every slice is accepted and loaded, in one series.
TEST(LargeFolder, TwoThousandSlicesLoadWhole) {
  test::TempDir input;
  phantom::Options options = test::Small_Series("slice", 2000, 64);
  options.slice_spacing = 0.5;
  test::Write_Series(options, input.path());
  SurfaceModeler modeler;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int dimensions[3];
  modeler.Read_Dicom(input.path().c_str())->GetOutput()->GetDimensions(
      dimensions);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::vector<int>(dimensions, dimensions + 3),
            (std::vector<int>{64, 64, 2000}));
  EXPECT_EQ(modeler.series_Incomplete, 0);
}

}  // namespace
}  // namespace orvex
