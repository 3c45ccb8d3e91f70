// The frame of a call: run log, console lines, timing, status pointer, result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "control/surface_modeler.h"
#include "call.h"
#include "orvex.h"
#include "platform/platform.h"
#include "support.h"

namespace orvex {
namespace {

using test::Read_Lines;
using test::TempDir;
using Lines = std::vector<std::string>;

// Setting log_Reset makes the next write empty the file, and the writes after it append. The file
// is read back after each line: it holds "first" alone after one write, then "first" and an empty
// line after two. Text held back in a buffer would fail the check.
TEST(RunLog, FirstLineOfACallEmptiesTheOldLogAndLaterLinesAppend) {
  TempDir dir;
  const std::string log = dir / "logFile.txt";
  std::ofstream(log) << "left by an earlier call\nand another line\n";

  SurfaceModeler modeler;
  modeler.log_Path = log;
  modeler.log_Reset = 1;
  const Lines written = {"first", "", "third"};
  Lines expected;
  for (const std::string& line : written) {
    modeler.Write_Log(line);
    expected.push_back(line);
    EXPECT_EQ(Read_Lines(log), expected) << "each line is on disk at once";
  }
  // Compares the raw text as well, which shows the newline after the last line and the empty line
  // in the middle.
  EXPECT_EQ(test::Read_File(log), "first\n\nthird\n");
}

TEST(RunLog, MissingFolderLosesTheLineSilently) {
  TempDir dir;
  SurfaceModeler modeler;
  modeler.log_Path = dir / "missing/logFile.txt";
  modeler.log_Reset = 1;
  modeler.Write_Log("lost");
  // The flag is cleared although nothing could be written, so a failed first line still counts as
  // the first.
  EXPECT_EQ(modeler.log_Reset, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

using Call = test::Outcome;

// Fixes the model name, which is why a test looks for model.stl, and leaves the status pointer
// null unless a test passes one.
Call Run_Call(const std::string& input, const std::string& output,
              int* status = nullptr) {
  return test::Call_Orvex(input, output, "model", true, 0, status);
}

// The whole frame of a call that finds nothing to read: every stage still
// runs on the empty image and says so, and the call reports no model.
TEST(Entry, CallOnAnEmptyFolderWritesTheWholeFrame) {
  TempDir input, output;
  // This line must be gone from the log compared below, so the call itself has to empty the old
  // file.
  std::ofstream(output / "logFile.txt") << "old line\n";
  const Call call = Run_Call(input.path(), output.path());

  EXPECT_FALSE(call.result);
  // The scripted clock is not used here: the times are 0 because a run on an empty folder takes
  // under a second and fractions are cut off.
  const Lines console = {
      "", "", "Read Dicom",
      "", "In Read_Dicom Function",
      "source_Max: 0", "source_Min: 0", "source_Avg: 0", "source_StdDev: 0",
      "", "",
      "", "Start 3D Modeling",
      "Normal Dicom", "select any case", "set_value = 1300",
      "volume_x: 0, volume_y: 0, volume_z: 0",
      "x1: 0, y1: 0, z1: 0",
      "rotate_x: 0, rotate_y: 0, rotate_z: 0",
      "No model written",
      "", "End 3D Modeling",
      "Modeling Processing Time : 0  sec",
      "3D Modeling Total Processing Time : 0  sec"};
  EXPECT_EQ(call.console, console);
  // The log is no copy of the console. It has no blank lines, writes "source_Max = 0" where the
  // console has "source_Max: 0", names the modeling mode, and leaves out the volume, position and
  // rotation lines.
  const Lines log = {
      "Read Dicom: 23", "In Read_Dicom Function: 54",
      "source_Max = 0", "source_Min = 0", "source_Avg = 0",
      "source_StdDev = 0",
      "Start 3D Modeling : 170", "Automatic Modeling Mode", "Normal Dicom",
      "select any case", "set_value = 1300",
      "No model written",
      "End 3D Modeling : 568",
      "Modeling Processing Time : 0  sec",
      "3D Modeling Total Processing Time : 0  sec"};
  EXPECT_EQ(call.log, log);
  EXPECT_FALSE(std::filesystem::exists(output / "model.stl"));
}

TEST(Entry, MissingParentFolderCreatesNothingAndReportsNoModel) {
  TempDir input, parent;
  // Two levels are absent here, and the call must not create the upper one. In the next test only
  // the last level is absent, and there it is created.
  const std::string output = parent / "missing/out";
  const Call call = Run_Call(input.path(), output);
  EXPECT_FALSE(call.result);
  EXPECT_FALSE(std::filesystem::exists(parent / "missing"));
  // Calling back() on an empty list is undefined, so the test has to stop first.
  ASSERT_FALSE(call.console.empty());
  EXPECT_EQ(call.console.back(), "3D Modeling Total Processing Time : 0  sec");
}

TEST(Entry, OutputFolderEndingInSlashIsCreatedAndUsed) {
  TempDir input, parent;
  const Call call = Run_Call(input.path(), parent / "out/");
  EXPECT_TRUE(std::filesystem::is_directory(parent / "out"));
  ASSERT_FALSE(call.log.empty());
  EXPECT_EQ(call.log.front(), "Read Dicom: 23");
}

TEST(Entry, StatusIntegerIsNeitherReadNorWritten) {
  TempDir input, output;
  // An unlikely value, so that a write of 0, 1 or another ordinary status would show.
  int status = -12345;
  Run_Call(input.path(), output.path(), &status);
  EXPECT_EQ(status, -12345);
  // A null pointer runs the same call.
  const Call call = Run_Call(input.path(), output.path(), nullptr);
  EXPECT_EQ(call.log.front(), "Read Dicom: 23");
}

// Replays clock readings in the order the call takes them: total start,
// modeling start, modeling end, total end.
std::vector<int64_t> readings;
size_t next_reading = 0;
// Once the list is used up, the last reading repeats, so further calls see time stand still. The
// list must not be empty.
int64_t Scripted_Clock() {
  return next_reading < readings.size() ? readings[next_reading++]
                                        : readings.back();
}

TEST(Entry, RunTimesAreWholeSecondsTruncatedAndModelingLeavesReadingOut) {
  struct Case {
    std::vector<int64_t> readings;
    std::string modeling, total;
  };
  // In the first row modeling takes 36800 - 31400 = 5400 ms, giving 5, and the total is 36800 -
  // 1000 = 35800 ms, giving 35. In the last row modeling lasts 1 ms and gives 0, although its
  // readings fall in different whole seconds; the total of 2999 ms gives 2.
  const Case cases[] = {
      // 30.4 s of reading, 5.4 s of modeling.
      {{1000, 31400, 36800, 36800}, "5", "35"},
      // 4.999 s is 4, not 5.
      {{0, 0, 4999, 4999}, "4", "4"},
      {{0, 1999, 2000, 2999}, "0", "2"},
  };
  for (const Case& c : cases) {
    readings = c.readings;
    next_reading = 0;
    platform::Set_Clock(&Scripted_Clock);
    TempDir input, output;
    const Call call = Run_Call(input.path(), output.path());
    // Taken out as soon as the call is over, so that later tests do not run on scripted time.
    platform::Set_Clock(nullptr);

    const Lines tail(call.log.end() - 2, call.log.end());
    EXPECT_EQ(tail, (Lines{"Modeling Processing Time : " + c.modeling + "  sec",
                           "3D Modeling Total Processing Time : " + c.total +
                               "  sec"}));
    const Lines console_tail(call.console.end() - 2, call.console.end());
    EXPECT_EQ(console_tail, tail);
  }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The counter is static and never set back, so the throw comes once per process, at the second
// reading. That is the start of modeling, after the log has been opened.
int64_t Clock_That_Fails_Second_Time() {
  static int readings = 0;
  if (++readings == 2) throw std::runtime_error("injected");
  return 0;
}

TEST(Entry, ExceptionInsideTheCallIsReportedAndNeverReachesTheHost) {
  TempDir input, output;
  platform::Set_Clock(&Clock_That_Fails_Second_Time);
  const Call call = Run_Call(input.path(), output.path());
  platform::Set_Clock(nullptr);

  EXPECT_FALSE(call.result);
  const std::string line =
      "Modeling stopped by an internal error: no model written";
  // The error line must come last, so the timing lines do not follow it. The first log line,
  // written before the throw, must still be there.
  EXPECT_EQ(call.console.back(), line);
  EXPECT_EQ(call.log.back(), line);
  EXPECT_EQ(call.log.front(), "Read Dicom: 23");
}

}  // namespace
}  // namespace orvex
