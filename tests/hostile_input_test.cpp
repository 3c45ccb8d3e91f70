// Damaged and hostile slice files among good ones: the call never takes the
// host down, and a series that cannot be read whole gives no model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <vtkDICOMReader.h>
#include <vtkImageData.h>

#include "control/surface_modeler.h"
#include "intake/intake.h"
#include "phantom_folder.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Call_Orvex;
using test::Has_Line;
using test::Outcome;
using test::TempDir;

// The fourth slice sits at listing position 5 (after "." and ".."), where
// the compression probe reads.
const char kProbed[] = "slice0003.dcm";

// The fuzzer's good slices; the corpus and the finds are mostly mutants of
// one of them, so they belong to the same series and reach the load.
void Copy_Fuzz_Series(const std::string& folder) {
  fs::copy(std::string(ORVEX_FUZZ_DIR) + "/series", folder);
}

int64_t Triangles_In(const std::string& stl) {
  if (stl.size() < 84) return -1;
  uint32_t count = 0;
  for (int b = 3; b >= 0; --b) {
    count = count << 8 | static_cast<unsigned char>(stl[80 + b]);
  }
  return stl.size() == 84 + 50 * static_cast<size_t>(count) ? count : -1;
}

// Crashes and aborts that fuzzing found, each kept as the input that caused
// it. The strict walk now keeps every one of them from the parsers: each is
// skipped as damaged, and the probe, which reads it, says so.
TEST(HostileInput, FuzzFindsAmongGoodSlicesLeaveTheHostRunning) {
  struct Case {
    const char* file;
    const char* what;  // the fault it triggered before the fix
  };
  const Case cases[] = {
      {"gdcm-assert-meta-compat-read.dcm",
       "GDCM assertion (abort) re-reading the meta header after a bad length"},
      {"gdcm-assert-meta-compat-read-2.dcm", "the same, another element"},
      {"gdcm-assert-meta-header-retry.dcm",
       "GDCM assertion (abort) retrying a damaged meta header"},
      {"vtk-dicom-canread-length-past-end.dcm",
       "null dereference in vtkDICOMReader::CanReadFile"},
      {"vtk-dicom-canread-implicit-under-explicit-syntax.dcm",
       "null dereference in vtkDICOMReader::CanReadFile"},
      {"gdcm-deflated-huge-length.dcm",
       "GDCM zero-filling 4 GiB for a damaged deflated length"},
      {"gdcm-probe-huge-length.dcm", "GDCM zero-filling a damaged length"},
      {"gdcm-assert-meta-element.dcm",
       "GDCM assertion (abort) on a file meta element that vtk-dicom reads"},
      // One of the good slices with an element of group 0001 in its data set.
      {"vtk-dicom-load-command-group-element.dcm",
       "null dereference in vtkDICOMReader's load, merging the headers"},
      // JPEG 2000 with a header element GDCM reads only through a fallback.
      {"gdcm-assert-load-compressed-vr.dcm",
       "GDCM assertion (abort) decoding a compressed slice for vtk-dicom"},
      // Undefined-length values in a damaged header.
      {"vtk-dicom-assert-value-length.dcm",
       "vtk-dicom assertion (abort) growing a value past 4 GiB"},
      {"vtk-dicom-assert-value-length-2.dcm", "the same, a shorter file"},
      // Compressed slices whose codestream describes another image than
      // the data set (found by comparing gates on mutants of the seeds).
      {"gdcm-j2k-codestream-wider-than-image.dcm",
       "GDCM's JPEG 2000 decoder writing past its buffer (heap corruption)"},
      {"gdcm-j2k-codestream-taller-than-image.dcm", "the same, lossy"},
      {"gdcm-jpegls-columns-unlike-codestream.dcm",
       "GDCM's JPEG-LS decoding crashing on a wider data set image"},
      {"gdcm-jpeg-image-unlike-codestream.dcm",
       "GDCM's JPEG decoding crashing on a damaged lossy slice"},
  };
  TempDir input;
  Copy_Fuzz_Series(input.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    const std::string file =
        std::string(ORVEX_FUZZ_DIR) + "/read/regressions/" + c.file;
    EXPECT_FALSE(Check_Structure(file).well_formed);
    fs::copy_file(file, input / kProbed, fs::copy_options::overwrite_existing);
    TempDir output;
    const Outcome call = Call_Orvex(input.path(), output.path());
    EXPECT_NE(call.errors.find("Skipping file " + (input / kProbed)),
              std::string::npos);
    EXPECT_TRUE(Has_Line(call.console, "Failed Reading Dicom!"));
    EXPECT_EQ(call.result, !call.model.empty());
    if (call.result) EXPECT_GT(Triangles_In(call.model), 0);
  }
}

// The committed fuzz corpus and its seeds, each input in the probed place:
// under the sanitizer build this replays every path the fuzzer has reached.
TEST(HostileInput, FuzzCorpusReplaysThroughTheReadStage) {
  TempDir input;
  Copy_Fuzz_Series(input.path());
  size_t replayed = 0;
  for (const char* folder : {"/read/corpus", "/read/seeds"}) {
    for (const auto& entry :
         fs::directory_iterator(std::string(ORVEX_FUZZ_DIR) + folder)) {
      fs::copy_file(entry.path(), input / kProbed,
                    fs::copy_options::overwrite_existing);
      SurfaceModeler modeler;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      modeler.Read_Dicom(input.path().c_str());
      testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u) << "the corpus is missing";
}

// GDCM and its codecs have their say on standard error while they decode
// (GDCM's warnings through its trace, the codecs' complaints through GDCM):
// a call switches that off for the process, as the toolkit's messages, so
// standard error holds the skip notices. Every real encoding at once, the
// deflated one skipped.
TEST(HostileInput, StandardErrorHoldsOnlyTheSkipNotices) {
  const std::string encodings =
      std::string(ORVEX_SHARED_DATA) + "/ct-slice-encodings";
  if (!fs::is_directory(encodings)) {
    GTEST_SKIP() << "no real data at " << encodings;
  }
  // GDCM's copy of libjpeg prints these through its default message hook,
  // which GDCM sets up inside its codec, out of a caller's reach: GDCM tries
  // a 12-bit stream with its 16-bit decoder first.
  const std::string kLibjpegLine = "Unsupported JPEG data precision 12";
  TempDir input, output;
  fs::copy(encodings, input.path());
  const Outcome call = Call_Orvex(input.path(), output.path());
  size_t notices = 0;
  for (const std::string& line : test::Split_Lines(call.errors)) {
    if (line == kLibjpegLine) continue;
    EXPECT_EQ(line.rfind("Skipping file " + input.path() + "/", 0), 0u)
        << line;
    ++notices;
  }
  EXPECT_GE(notices, 1u);  // the deflated file, and the other series
}

// What else lies about in scan folders: notes, empty files, folders, hidden
// files. They are passed over (with the notice, but for the hidden one) and
// the series is modelled as if they were not there.
TEST(HostileInput, ForeignFilesAmongSlicesDoNotStopTheModel) {
  TempDir input, clean;
  test::Write_Series(test::Small_Series(), input.path());
  test::Write_Series(test::Small_Series(), clean.path());
  std::ofstream(input / "README.txt") << "exported by the scanner\n";
  std::ofstream(input / "empty");
  fs::create_directory(input / "thumbs");
  std::ofstream(input / ".DS_Store") << "\x00\x00\x00\x01Bud1";
  TempDir out_input, out_clean;
  const Outcome call = Call_Orvex(input.path(), out_input.path());
  EXPECT_TRUE(call.result);
  EXPECT_EQ(call.errors, "Skipping file " + (input / "README.txt") + "\n" +
                             "Skipping file " + (input / "empty") + "\n" +
                             "Skipping file " + (input / "thumbs") + "\n");
  EXPECT_EQ(call.model, Call_Orvex(clean.path(), out_clean.path()).model);
}

// A slice cut short by a copy. Cut in its pixel data, the reader loads what
// there is and only records the error; cut in its header, it is not a
// readable slice and the others would load without it. Either way the series
// must never become a model. A damaged file of another series in the folder
// does not stand in the way of the one modelled.
TEST(HostileInput, SliceCutShortGivesNoModelOfItsSeries) {
  TempDir input;
  test::Write_Series(test::Small_Series(), input.path());
  test::Write_Series(test::Small_Series("other", 3, 16, 2), input.path());
  struct Case {
    const char* where;
    const char* file;
    std::function<size_t(const std::string&)> keep;  // bytes left
    bool model;
    // When not null, the file in fuzz/ that replaces it instead.
    const char* replacement = nullptr;
  };
  const auto pixel_data = [](const std::string& bytes) {
    return bytes.rfind(std::string("\xe0\x7f\x10\x00", 4));
  };
  const Case cases[] = {
      {"one byte short", "slice0005.dcm",
       [](const std::string& b) { return b.size() - 1; }, false},
      {"half the pixel data", "slice0005.dcm",
       [](const std::string& b) { return b.size() - 1024; }, false},
      {"just before the pixel data", "slice0005.dcm", pixel_data, false},
      {"inside the pixel data element's header", "slice0005.dcm",
       [&](const std::string& b) { return pixel_data(b) + 6; }, false},
      {"in the middle of the header", "slice0005.dcm",
       [](const std::string& b) { return b.size() / 3; }, false},
      {"after the file meta group", "slice0005.dcm",
       [](const std::string&) { return size_t{300}; }, false},
      {"the probed slice, mid-header", "slice0003.dcm",
       [](const std::string& b) { return b.size() / 3; }, false},
      // Its series is unknown; its SOP class is the one of the series.
      {"deflated, which no reader here inflates", "slice0002.dcm", nullptr,
       false, "read/seeds/deflated.dcm"},
      {"a slice of the other series", "other0001.dcm",
       [](const std::string& b) { return b.size() / 2; }, true},
      // Broken off before it names its series: it might be one of ours.
      {"the other series, before its series UID", "other0001.dcm",
       [](const std::string& b) { return b.size() / 3; }, false},
      // Cut in the file meta group, the "DICM" mark kept: before its SOP
      // class (132, 140, 160 bytes) it names nothing, so it may belong to any
      // series; at 200 bytes it names the SOP class the series has.
      {"132 bytes, the mark alone", "slice0005.dcm",
       [](const std::string&) { return size_t{132}; }, false},
      {"140 bytes, in the group length", "slice0005.dcm",
       [](const std::string&) { return size_t{140}; }, false},
      {"160 bytes, in the SOP class", "slice0005.dcm",
       [](const std::string&) { return size_t{160}; }, false},
      {"200 bytes, after the SOP class", "slice0005.dcm",
       [](const std::string&) { return size_t{200}; }, false},
      {"the other series at 160 bytes", "other0001.dcm",
       [](const std::string&) { return size_t{160}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string victim = input / c.file;
    const std::string whole = test::Read_File(victim);
    std::ofstream(victim, std::ios::binary | std::ios::trunc)
        << (c.replacement != nullptr
                ? test::Read_File(std::string(ORVEX_FUZZ_DIR) + "/" +
                                  c.replacement)
                : whole.substr(0, c.keep(whole)));
    TempDir output;
    std::ofstream(output / "model.stl") << "an earlier model";
    const Outcome call = Call_Orvex(input.path(), output.path());
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << whole;

    EXPECT_EQ(call.result, c.model);
    EXPECT_EQ(Has_Line(call.console, "No model written"), !c.model);
    EXPECT_EQ(Has_Line(call.console, "Series could not be read whole: no "
                                     "model will be written"),
              !c.model);
    EXPECT_EQ(Has_Line(call.console, "Earlier model removed"), !c.model);
    if (c.model) {
      EXPECT_GT(Triangles_In(call.model), 0);
    } else {
      EXPECT_EQ(call.model, "");
    }
  }
}

}  // namespace
}  // namespace orvex
