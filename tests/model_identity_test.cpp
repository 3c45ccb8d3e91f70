// The whole call must make the model the plain pipeline makes: vtkDICOMReader,
// a deep copy, vtkMarchingCubes, the three transform filters and vtkSTLWriter
// (apps/reference). The STL files must be byte-identical and the three centre
// lines the same, on generated phantoms and their compressed copies at
// integer iso-values (given, and as the tables choose them) and on the real
// head series.
#include <gdcmTrace.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "call.h"
#include "phantom/phantom.h"
#include "reference/reference_pipeline.h"
#include "support.h"
#include "transcode.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
namespace ph = phantom;
using test::Read_File;
using test::TempDir;

struct Call {
  bool written;
  int iso_value;  // as the call's "set_value = " line shows it
  std::vector<std::string> centre_lines;
};

Call Run_Orvex(const std::string& series, const std::string& out, bool automatic,
               int iso_value) {
  const test::Outcome outcome =
      test::Call_Orvex(series, out, "model", automatic, iso_value);
  Call call{outcome.result, 0, {}};
  for (const std::string& line : outcome.console) {
    if (line.rfind("set_value = ", 0) == 0) call.iso_value = std::stoi(line.substr(12));
    for (const char* label : {"volume_x: ", "x1: ", "rotate_x: "}) {
      if (line.rfind(label, 0) == 0) call.centre_lines.push_back(line);
    }
  }
  return call;
}

// Models `series` both ways and expects the same file and centre lines.
void Expect_Same_Model(const std::string& series, bool automatic, int iso_value,
                       const std::string& what) {
  TempDir out;
  const Call call = Run_Orvex(series, out.path(), automatic, iso_value);
  const reference::Result expected =
      reference::Run(series, call.iso_value, out / "reference.stl");
  EXPECT_EQ(call.centre_lines,
            (std::vector<std::string>{expected.volume_line, expected.first_line,
                                      expected.final_line}))
      << what;
  if (expected.triangles == 0) {  // a value beyond the image: no model
    EXPECT_FALSE(call.written) << what;
    EXPECT_FALSE(fs::exists(out / "model.stl")) << what;
    return;
  }
  EXPECT_TRUE(call.written) << what;
  const std::string model = Read_File(out / "model.stl");
  EXPECT_EQ(model.size(), 84 + 50 * static_cast<size_t>(expected.triangles)) << what;
  EXPECT_TRUE(model == Read_File(out / "reference.stl"))
      << what << ": the STL files differ";
}

std::string Write_Phantom(const ph::Options& options, const TempDir& dir) {
  const std::string folder = dir / "series";
  std::string error;
  EXPECT_TRUE(ph::Write_Phantom(options, folder, &error)) << error;
  return folder;
}

// Levels the phantom holds exactly (bone 1200, inserts 2800, markers 3000),
// the noisy tissue level, and values between levels.
TEST(ModelIdentity, SmallPhantomAtIntegerIsoValues) {
  TempDir dir;
  const std::string series = Write_Phantom(ph::Options{}, dir);
  for (const int iso : {40, 300, 620, 1200, 2800, 3000}) {
    Expect_Same_Model(series, false, iso, "iso " + std::to_string(iso));
  }
  Expect_Same_Model(series, true, 0, "iso value from the tables");
}

// Tilted series are moved to their true geometry after the extraction, so
// they differ from the plain pipeline on purpose (see geometry_test.cpp).
TEST(ModelIdentity, NonSquarePhantom) {
  ph::Options options;
  options.columns = 96;
  options.rows = 80;
  options.slices = 36;
  options.pixel_spacing = 2.5;
  options.slice_spacing = 3.0;
  TempDir dir;
  const std::string series = Write_Phantom(options, dir);
  for (const int iso : {300, 1200}) {
    Expect_Same_Model(series, false, iso, "iso " + std::to_string(iso));
  }
}

// Large enough for the image memory of the read stage and for more than one
// slab in the extraction.
TEST(ModelIdentity, PhantomLargeEnoughForSlabs) {
  ph::Options options;
  options.columns = options.rows = 256;
  options.slices = 72;
  options.pixel_spacing = 0.8;
  options.slice_spacing = 2.5;
  TempDir dir;
  const std::string series = Write_Phantom(options, dir);
  for (const int iso : {300, 1200}) {
    Expect_Same_Model(series, false, iso, "iso " + std::to_string(iso));
  }
}

// Lossless compressed copies, their slices decoded on several threads.
TEST(ModelIdentity, CompressedCopiesOfAPhantom) {
  ph::Options options;
  options.slices = 30;
  TempDir dir;
  const std::string plain = Write_Phantom(options, dir);
  gdcm::Trace::WarningOff();  // GDCM corrects the stored bits of some streams
  for (const test::Encoding& encoding : test::kLosslessEncodings) {
    const std::string copy = dir / encoding.name;
    std::string error;
    ASSERT_TRUE(test::Transcode_Series(plain, copy, encoding.syntax, &error)) << error;
    Expect_Same_Model(copy, false, 300, std::string(encoding.name) + ", iso 300");
    Expect_Same_Model(copy, true, 0, std::string(encoding.name) + ", from the tables");
  }
  gdcm::Trace::WarningOn();
}

TEST(ModelIdentity, RealHeadSeries) {
  const std::string series = std::string(ORVEX_SHARED_DATA) + "/ct-head-phantom-5mm";
  if (!fs::is_directory(series)) GTEST_SKIP() << "no real series at " << series;
  Expect_Same_Model(series, false, 300, "iso 300");
  // The tables choose a value above this phantom's densest part.
  Expect_Same_Model(series, true, 0, "iso value from the tables");
}

}  // namespace
}  // namespace orvex
