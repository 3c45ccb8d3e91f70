/*
 * Checks how an iso value is chosen from a scan's minimum, maximum, mean and deviation.
 * Select_Iso_Row is tested first with literal inputs, then with points derived from the rows of
 * Iso_Table, so a mistyped bound shows up even where no literal case reaches it. The remaining
 * tests drive Iso_Value_Step through Run_Step, which captures both console output and log file.
 * They compare the two texts exactly, so a change to the wording of either must be made here as
 * well.
 */
#include "surface/iso_value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "control/surface_modeler.h"
#include "support.h"

namespace orvex {
namespace {

// Ordered comparisons with NaN are false, so a NaN mean or deviation is expected to fail the
// bounds placed on it and end in the fallback row.
constexpr double kNaN = NAN;

struct SelectCase {
  const char* why;
  int32_t min;
  int32_t max;
  double avg;
  double sd;
  // Only 1 picks the Compression table: the case with flag 2 expects the same row as flag 0.
  uint8_t compression;
  const char* label;
  int32_t value;
};

// Many cases differ from a neighbour in one number, to pin down which side of a bound is included.
// With mean -300 and deviation 700, minimums -1999 and -1500 give the 1st case while -2000 and
// -1499 fall back, so that range is closed at both ends.
TEST(IsoValue, SelectsFirstMatchingRowOrFallback) {
  const SelectCase cases[] = {
      // why                                   min     max   avg   sd     flag  label                          value
      {"inclusive sd bound on",                -1999,  0,    -300, 650,   0,    "select 1st case",             2500},
      {"strict sd bound on",                   -1999,  0,    -300, 950,   0,    "select any case",             1300},
      {"strict avg bound on, later row",       -1999,  0,    -450, 700,   0,    "select 29th case",            2700},
      {"inside strict avg bound",              -1024,  0,    -300, 600,   0,    "select 15th case",            1400},
      {"strict upper fails, inclusive lower",  -1024,  0,    -150, 600,   0,    "select 27th case",            1800},
      {"closed min range, upper end",          -1500,  0,    -300, 700,   0,    "select 1st case",             2500},
      {"closed min range, lower end",          -1999,  0,    -300, 700,   0,    "select 1st case",             2500},
      {"just above closed min range",          -1499,  0,    -300, 700,   0,    "select any case",             1300},
      {"just below closed min range",          -2000,  0,    -300, 700,   0,    "select any case",             1300},
      {"earlier row wins",                     -1300,  0,    -150, 600,   0,    "select 23th case",            2300},
      {"min not excluded",                     -1100,  0,    -300, 600,   0,    "select 3rd case",             1800},
      {"excluded min",                         -1000,  0,    -300, 600,   0,    "select any case",             1300},
      {"max 3000 fails the earlier max test",  -1000,  3000, -500, 550,   0,    "select 8th case",             2000},
      {"max 4000 passes the earlier max test", -1000,  4000, -500, 550,   0,    "select 6th case",             1500},
      {"max test passes",                      -1024,  0,    -300, 600,   0,    "select 15th case",            1400},
      {"max test fails",                       -1024,  7000, -300, 600,   0,    "select any case",             1300},
      {"open-ended min inside",                -15001, 0,    -300, 650,   0,    "select 11th case",            2000},
      {"open-ended min on strict end",         -15000, 0,    -300, 650,   0,    "select any case",             1300},
      {"nothing matches",                      0,      0,    0,    0,     0,    "select any case",             1300},
      {"NaN mean, normal",                     -1999,  0,    kNaN, 650,   0,    "select any case",             1300},
      {"NaN deviation, normal",                -1999,  0,    -300, kNaN,  0,    "select any case",             1300},
      {"compression, no lower sd bound",       -1600,  0,    -300, 0,     1,    "Compression select 1st case", 3000},
      {"compression, no upper sd bound",       -1000,  0,    -300, 5000,  1,    "Compression select 2nd case", 3500},
      {"compression fallback",                 -1500,  0,    -300, 1199,  1,    "Compression any select",      3000},
      {"same statistics, normal table",        -1500,  0,    -300, 1199,  0,    "select 25th case",            2600},
      {"flag other than 1 is normal",          -1500,  0,    -300, 1199,  2,    "select 25th case",            2600},
      {"NaN mean, compression",                -1600,  0,    kNaN, 0,     1,    "Compression any select",      3000},
      {"NaN deviation under upper-only bound", -1600,  0,    -300, kNaN,  1,    "Compression any select",      3000},
      {"NaN deviation under lower-only bound", -1000,  0,    -300, kNaN,  1,    "Compression any select",      3000},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.why);
    const IsoRow& row = Select_Iso_Row(c.min, c.max, c.avg, c.sd, c.compression);
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address.
    EXPECT_EQ(std::string(row.label), c.label);
    EXPECT_EQ(row.iso_value, c.value);
  }
}

// A point that a condition admits, taken from its own bounds: the lower end
// (stepped inward when strict), else the upper end, past any cut-out value.
template <typename T>
T Inside(const Condition& c, T step) {
  // Stays 0 when the condition has no bound at either end, since any value then serves.
  T x = 0;
  // The lower end is preferred when both exist, which is what exposes reversed ends: with low 10
  // and high 5 the point is 10 or more, above the upper end, and cannot match.
  if (c.low_edge != Edge::kNone) {
    x = c.low + (c.low_edge == Edge::kStrict ? step : 0);
  } else if (c.high_edge != Edge::kNone) {
    // A strict upper end of -15000 with step 1 gives -15001.
    x = c.high - (c.high_edge == Edge::kStrict ? step : 0);
  }
  // Only the first excluded_count entries of excluded are in use, so the search must stop there.
  const auto cut = c.excluded.begin(), cut_end = cut + c.excluded_count;
  while (std::find(cut, cut_end, x) != cut_end) x += step;
  // Stepping past excluded values goes upward without looking at the upper end again; the caller's
  // Matches check covers that.
  return x;
}

// Catches a bound typed so that a row can never match (reversed ends, a wrong
// sign) without restating the tables.
TEST(IsoValue, EveryRowMatchesAPointFromItsOwnBounds) {
  for (uint8_t flag : {0, 1}) {
    const IsoTable& table = Iso_Table(flag);
    for (const IsoRow& row : table) {
      SCOPED_TRACE(row.label);
      const int32_t min = Inside<int32_t>(row.min, 1);
      const int32_t max = Inside<int32_t>(row.max, 1);
      // A half step must still land inside a strict range, so two strict ends 0.5 or less apart
      // would fail here although the row can match.
      const double avg = Inside<double>(row.avg, 0.5);
      const double sd = Inside<double>(row.sd, 0.5);
      EXPECT_TRUE(row.Matches(min, max, avg, sd));
      // An earlier row may admit the same point and win, so the selected row may come before this
      // one but not after it. Comparing addresses relies on the rows lying in one array, in order
      // of priority.
      EXPECT_LE(&Select_Iso_Row(min, max, avg, sd, flag), &row);
    }
  }
}

struct StepRun {
  std::string console;
  std::string log;
  int32_t result;
};

// Changes the caller's modeler: log_Path still names this run's file after the return.
StepRun Run_Step(SurfaceModeler& modeler, bool auto_Mode, int32_t set_value) {
  test::TempDir dir;
  modeler.log_Path = dir / "logFile.txt";
  modeler.log_Reset = 1;
  testing::internal::CaptureStdout();
  const int32_t result = Iso_Value_Step(modeler, auto_Mode, set_value);
  // Ends the capture begun above; it has to follow the step, and a capture left open would get in
  // the way of the next one.
  std::string console = testing::internal::GetCapturedStdout();
  // The log is read while dir is still alive, because the returned value is built before locals
  // are destroyed.
  return {console, test::Read_File(modeler.log_Path), result};
}

TEST(IsoValue, AutomaticModeAnnouncesTableAndRowAndIgnoresCallerValue) {
  struct {
    uint8_t compression;
    int32_t min;
    double avg, sd;
    const char* console;
    // Differs from the console text by the leading mode line, which is expected in the log alone.
    const char* log;
    int32_t result;
  } const cases[] = {
      {0, 0, 0, 0,
       "Normal Dicom\nselect any case\nset_value = 1300\n",
       "Automatic Modeling Mode\nNormal Dicom\nselect any case\n"
       "set_value = 1300\n",
       1300},
      {1, -1000, -300, 5000,
       "Compression Dicom\nCompression select 2nd case\nset_value = 3500\n",
       "Automatic Modeling Mode\nCompression Dicom\n"
       "Compression select 2nd case\nset_value = 3500\n",
       3500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.console);
    SurfaceModeler modeler;
    modeler.compression_Dicom = c.compression;
    // source_Max is not set, so both cases run with the value a new SurfaceModeler holds.
    modeler.source_Min = c.min;
    modeler.source_Avg = c.avg;
    modeler.source_StdDev = c.sd;
    // 500 is neither expected result, so a caller value that leaked through would be noticed.
    const StepRun run = Run_Step(modeler, true, 500);
    EXPECT_EQ(run.console, c.console);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.result, c.result);
  }
}

TEST(IsoValue, ManualModeTakesCallerValueWhateverTheStatistics) {
  SurfaceModeler modeler;
  // Statistics that the Compression table would match.
  modeler.compression_Dicom = 1;
  modeler.source_Min = -1600;
  modeler.source_Avg = -300;
  // A negative value shows that the caller's number is passed on without clamping.
  const StepRun run = Run_Step(modeler, false, -5);
  // The console has an empty line after the mode where the log has none.
  EXPECT_EQ(run.console, "Manually Modeling Mode\n\nset_value = -5\n");
  EXPECT_EQ(run.log, "Manually Modeling Mode\nset_value = -5\n");
  EXPECT_EQ(run.result, -5);
}

}  // namespace
}  // namespace orvex
