// The command-line tool: exit status and the one stderr line of each outcome.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex {
namespace {

using test::Read_File;
using test::TempDir;

// What one run of the tool left behind: its exit code, or -1 when it did not exit normally, and
// the full text of each stream.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the tool through the shell, which splits the arguments at spaces. Nothing here is quoted,
// so a test may put several options in one string, but the paths must hold no spaces or shell
// characters. Each run overwrites the two capture files in dir, so an outcome never contains text
// from an earlier run.
Outcome Run_Tool(const TempDir& dir, const std::string& arguments) {
  const std::string command = std::string(ORVEX_TOOL) + " " + arguments +
                              " >" + (dir / "stdout") + " 2>" + (dir / "stderr");
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not the exit code, so it has to be unpacked before it can
  // be compared with 0, 1 or 2. The -1 matches no expected status in the tables, so an abnormal
  // end fails its case.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read_File(dir / "stdout"),
          Read_File(dir / "stderr")};
}

TEST(Tool, ExitStatusAndStderrFollowTheOutcome) {
  TempDir dir;
  // The folder has to exist: the status 1 cases are about a readable folder with no series in it,
  // not about a bad path.
  std::filesystem::create_directory(dir / "empty");
  const std::string empty = dir / "empty";
  const std::string out = dir / "out";
  struct Case {
    std::string arguments;
    int status;
    std::string err;  // the whole of stderr
  };
  // Where several things are wrong, the table fixes which one is reported: --iso alone also lacks
  // its three positionals, yet the line is about the missing value. 99999999999 has the form of an
  // integer but lies above 2147483647, the largest 32-bit int, and gets the same line as 3.5. The
  // last two rows pass the same negative value in both spellings, so -500 must not be taken for an
  // option.
  const Case cases[] = {
      {"--help", 0, ""},
      {"", 2, "orvex: expected DICOM_DIR OUT_DIR NAME (try --help)\n"},
      {empty + " " + out, 2, "orvex: expected DICOM_DIR OUT_DIR NAME (try --help)\n"},
      {"--iso", 2, "orvex: --iso needs a value (try --help)\n"},
      {"--iso 3.5 " + empty + " " + out + " m", 2,
       "orvex: --iso needs an integer, not '3.5' (try --help)\n"},
      {"--iso 99999999999 " + empty + " " + out + " m", 2,
       "orvex: --iso needs an integer, not '99999999999' (try --help)\n"},
      {"--frobnicate " + empty + " " + out + " m", 2,
       "orvex: unknown option --frobnicate (try --help)\n"},
      // Nothing to read: the call runs through and writes no model.
      {empty + " " + out + " m", 1, "orvex: no model was written\n"},
      {"--iso -500 " + empty + " " + out + " m", 1,
       "orvex: no model was written\n"},
      {"--iso=-500 -- " + empty + " " + out + " m", 1,
       "orvex: no model was written\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Run_Tool(dir, c.arguments);
    EXPECT_EQ(outcome.status, c.status) << c.arguments;
    // The whole text is compared, so an additional warning or a missing final newline fails the
    // case too.
    EXPECT_EQ(outcome.err, c.err) << c.arguments;
  }
  // The help text belongs on stdout; the first row of the table has already required stderr to
  // stay empty for it.
  EXPECT_NE(Run_Tool(dir, "--help").out.find("Usage: orvex"), std::string::npos);
  // These are the arguments of a row that ends in status 1. The mode line must be on stdout even
  // though no model comes of the run.
  EXPECT_NE(Run_Tool(dir, "--iso -500 " + empty + " " + out + " m")
                .out.find("Manually Modeling Mode"),
            std::string::npos);
}

// The subcommands: one clear line on stderr for each refusal, exit 2 for a
// caller's mistake and 1 for no model, nothing written either way.
TEST(Tool, SubcommandsRefuseBadInputWithOneLine) {
  TempDir dir;
  // A readable series makes sure that a refusal comes from the option under test and not from the
  // input.
  test::Write_Series(test::Small_Series(), dir / "series");
  std::filesystem::create_directory(dir / "empty");
  const std::string series = dir / "series";
  const std::string model = dir / "model.stl";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // tool runs. The file exists but is no STL, which must read differently from missing.stl, which
  // does not exist.
  std::ofstream(dir / "junk.stl") << "junk";
  struct Case {
    std::string arguments;
    int status;
    std::string says;  // part of the one line on stderr
  };
  // Operator / binds tighter than +, so each path is built before it is joined to the text. In dir
  // / "m.ply --ascii" the option is part of that text, and the shell splits it off again. Status 1
  // marks well-formed requests that yield nothing, such as --iso 5000. Of the refused numbers,
  // 1e400 exceeds the largest double, about 1.8e308, and 0x is a hexadecimal prefix without
  // digits.
  const Case cases[] = {
      {"convert " + series + " " + model + " --preset bones", 2, "compact-bone"},
      {"convert " + series + " " + model + " --range 300:200", 2, "lies above"},
      {"convert " + series + " " + model + " --range 300..200", 2, "lies above"},
      {"convert " + series + " " + model + " --range 300", 2, "LOWER:UPPER"},
      {"convert " + series + " " + dir / "model.vrml", 2, ".3mf"},
      {"convert " + series + " " + model + " --series 99", 2, "its series are 1 "},
      {"convert " + series + " " + dir / "no/model.stl", 2, "does not exist"},
      {"convert " + series + " " + model + " --iso 300 --preset bone", 2, "excludes"},
      {"convert " + series + " " + model + " --frame sideways", 2, "--frame"},
      {"convert " + series, 2, "OUTPUT_FILE"},
      {"convert " + series + " " + model + " --iso 5000", 1, "no surface at 5000 HU"},
      // Text that is no number is the tool's to refuse; values, the library's.
      {"convert " + series + " " + model + " --min-volume inf", 2, "not 'inf'"},
      {"convert " + series + " " + model + " --min-volume 1e400", 2, "not '1e400'"},
      {"convert " + series + " " + model + " --iso nan", 2,
       "--iso takes a number of HU, not 'nan'"},
      {"convert " + series + " " + model + " --iso=", 2, "--iso"},
      {"convert " + series + " " + model + " --max-error 0x", 2, "not '0x'"},
      // Text is for STL; PLY and 3MF have none.
      {"convert " + series + " " + dir / "m.ply --ascii", 2,
       "a .ply file is written in binary only: leave out ascii"},
      {"convert " + series + " " + dir / "m.3mf --ascii", 2, "binary only"},
      {"convert " + series + " " + dir / "m.ply --split --format ply --ascii", 2,
       "a .ply file is written in binary only"},
      {"convert " + (dir / "empty") + " " + model + " --quiet", 1,
       "no readable DICOM series"},
      {"series " + (dir / "empty"), 1, "no readable DICOM series"},
      {"series", 2, "DICOM_DIR"},
      {"convert " + series + " " + model + " --preview " + dir / "p.jpg", 2, "must end in .png"},
      {"convert " + series + " " + model + " --preview " + dir / "p.png --views front", 2,
       "no view 'front'"},
      {"convert " + series + " " + model + " --views anterior", 2, "--preview"},
      {"preview " + dir / "junk.stl " + dir / "p.png", 1, "not an STL file"},
      {"preview " + dir / "missing.stl " + dir / "p.png", 1, "No such file"},
      {"preview " + dir / "junk.stl", 2, "OUTPUT_PNG"},
      {"preview " + dir / "junk.stl " + dir / "p.png --size 9", 2, "--size"},
  };
  for (const Case& c : cases) {
    // Adds the arguments to the message of each check that fails in this round of the loop.
    SCOPED_TRACE(c.arguments);
    const Outcome outcome = Run_Tool(dir, c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    // Counting newlines catches silence, a second line and a line without its end.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1)
        << outcome.err;
    EXPECT_LT(outcome.err.size(), 300u) << outcome.err;
    // The cases share one folder, so a file left behind by one run would also fail the cases after
    // it.
    EXPECT_FALSE(std::filesystem::exists(model));
    EXPECT_FALSE(std::filesystem::exists(dir / "m.ply"));
    EXPECT_FALSE(std::filesystem::exists(dir / "m.3mf"));
  }
}

// An option's value is checked once, by the library: the tool refuses a bad
// one with the line orvex_check_options and orvex_convert give, before any
// work, and writes nothing.
TEST(Tool, BadOptionValuesGetTheLibrarysLine) {
  TempDir dir;
  test::Write_Series(test::Small_Series(), dir / "series");
  const std::string series = dir / "series";
  // Each row states one mistake twice, as command-line text and as the fields set through the C
  // interface. The two must be changed together, since the test compares the messages they
  // produce.
  struct Case {
    std::string arguments;  // after OUTPUT_FILE
    std::string output;     // the file name in dir, or a path below it
    // A plain function pointer takes only lambdas without captures, so a row cannot use the test's
    // local variables.
    void (*set)(orvex_convert_options&);
  };
  const Case cases[] = {
      {"--smooth 2", "m.stl", [](orvex_convert_options& o) { o.smooth = 2; }},
      {"--decimate 0", "m.stl", [](orvex_convert_options& o) { o.decimate = 0; }},
      {"--decimate 1.5", "m.stl", [](orvex_convert_options& o) { o.decimate = 1.5; }},
      {"--min-volume -5", "m.stl", [](orvex_convert_options& o) { o.min_volume_mm3 = -5; }},
      {"--max-error -1", "m.stl", [](orvex_convert_options& o) { o.max_error_mm = -1; }},
      {"--hollow -1", "m.stl", [](orvex_convert_options& o) { o.hollow_mm = -1; }},
      {"--range=300..-200", "m.stl",
       [](orvex_convert_options& o) {
         // The one text option stands for two settings here, the kind of extraction and its
         // bounds. The lower bound 300 lies above the upper bound -200, which is the mistake.
         o.extract = ORVEX_EXTRACT_RANGE;
         o.range[0] = 300;
         o.range[1] = -200;
       }},
      {"--preset bones", "m.stl",
       [](orvex_convert_options& o) {
         o.extract = ORVEX_EXTRACT_PRESET;
         o.preset = "bones";
       }},
      {"--hollow 2 --drain-holes 17", "m.stl",
       [](orvex_convert_options& o) {
         o.hollow_mm = 2;
         o.drain_holes = 17;
       }},
      {"--hollow 2 --drain-holes 1e12", "m.stl",
       [](orvex_convert_options& o) {
         o.hollow_mm = 2;
         // 1e12 does not fit a 32-bit count, so the row pairs it with the largest value that does.
         // Both are far above the limit of 16 drain holes, and the tool must give the same line as
         // the library for them.
         o.drain_holes = INT32_MAX;
       }},
      {"--drain-holes 1", "m.stl", [](orvex_convert_options& o) { o.drain_holes = 1; }},
      {"--hollow 2 --drain-holes 1 --drain-diameter 0", "m.stl",
       [](orvex_convert_options& o) {
         o.hollow_mm = 2;
         o.drain_holes = 1;
         o.drain_diameter_mm = 0;
       }},
      {"--hollow 2 --no-close", "m.stl",
       [](orvex_convert_options& o) {
         o.hollow_mm = 2;
         o.close = 0;
       }},
      {"--ascii", "m.ply", [](orvex_convert_options& o) { o.ascii = 1; }},
      {"--format 3mf --ascii", "m.stl",
       [](orvex_convert_options& o) {
         // The explicit format counts here, not the file name: m.stl could be written as text, 3MF
         // cannot.
         o.format = ORVEX_FORMAT_3MF;
         o.ascii = 1;
       }},
      {"", "no/m.stl", [](orvex_convert_options&) {}},
      {"--preview-size 9 --preview " + (dir / "p.png"), "m.stl",
       [](orvex_convert_options& o) {
         o.preview_size = 9;
         // Only a marker that a preview is wanted; the loop puts the real path in its place,
         // because the lambda cannot reach dir.
         o.preview = "PREVIEW";
       }},
  };
  // Declared outside the loop because options.preview points into this string while the library is
  // called.
  const std::string preview = dir / "p.png";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string output = dir / c.output;
    orvex_convert_options options;
    // The defaults have to be filled in before the row's function runs, so that only the fields it
    // sets differ from them.
    orvex_convert_options_init(&options);
    c.set(options);
    if (options.preview != nullptr) options.preview = preview.c_str();
    char checked[512];
    const orvex_status status =
        orvex_check_options(output.c_str(), &options, checked, sizeof checked);
    // Stops the test here, since without a refusal there is no message in checked for the later
    // comparisons.
    ASSERT_EQ(status, ORVEX_ERROR_ARGUMENT);
    orvex_report report;
    orvex_report_init(&report);
    // The series is readable, so the conversion has to fail on the options themselves, with the
    // status and message the check gave.
    EXPECT_EQ(orvex_convert(series.c_str(), output.c_str(), &options, &report), status);
    EXPECT_STREQ(report.message, checked);
    const Outcome tool = Run_Tool(dir, "convert " + series + " " + output + " " + c.arguments);
    EXPECT_EQ(tool.status, 2);
    // The tool may add only its prefix and the newline to the library's text.
    EXPECT_EQ(tool.err, "orvex: " + std::string(checked) + "\n");
    // Looked at after both the library call and the tool run, so this covers the two of them.
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_FALSE(std::filesystem::exists(preview));
  }
  // Defaults and null options pass: the check refuses values, not absences.
  EXPECT_EQ(orvex_check_options(nullptr, nullptr, nullptr, 0), ORVEX_OK);
  // Starts out non-empty so that the comparison below shows that a passing check clears the
  // buffer.
  char message[8] = "x";
  EXPECT_EQ(orvex_check_options((dir / "m.stl").c_str(), nullptr, message, sizeof message),
            ORVEX_OK);
  EXPECT_STREQ(message, "");
}

// The JSON of both subcommands carries exactly the names hosts read.
TEST(Tool, SubcommandsSpeakJsonWithTheAgreedNames) {
  TempDir dir;
  test::Write_Series(test::Small_Series(), dir / "series");
  const std::string series = dir / "series";

  const Outcome listed = Run_Tool(dir, "series " + series + " --json");
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The whole of stdout is parsed, so a progress line printed beside the JSON would make this
  // throw.
  const nlohmann::json list = nlohmann::json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  std::set<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.insert(key);
  // Comparing sets makes an added name fail as well as a missing or renamed one. The report below
  // is checked more loosely: its listed names must be there, but others may appear.
  EXPECT_EQ(keys, (std::set<std::string>{
                      "uid", "number", "description", "modality", "slices",
                      "rows", "columns", "spacing_mm", "tilt_deg",
                      "uneven_spacing", "hounsfield", "default", "volume",
                      "notes", "selector", "from_subfolders"}));
  EXPECT_EQ(list[0]["slices"], 8);
  EXPECT_EQ(list[0]["default"], true);

  const Outcome converted = Run_Tool(
      dir, "convert " + series + " " + (dir / "m.ply") + " --iso 300 --report -");
  ASSERT_EQ(converted.status, 0) << converted.err;
  const nlohmann::json report = nlohmann::json::parse(converted.out);
  for (const char* key :
       {"series_uid", "slices", "iso", "frame", "format", "triangles",
        "vertices", "components", "boundary_edges", "nonmanifold_edges",
        "closed", "volume_mm3", "area_mm2", "bounds_mm", "seconds",
        "triangles_before", "components_removed", "volume_change_percent",
        "max_error_mm", "mean_error_mm"}) {
    EXPECT_TRUE(report.contains(key)) << key;
  }
  // No --format was given, so this comes from the .ply ending of the output file.
  EXPECT_EQ(report["format"], "ply");
  EXPECT_EQ(report["frame"], "patient");
  EXPECT_EQ(report["bounds_mm"].size(), 6u);
  // The surface was asked for with --iso, so the report must not carry a range.
  EXPECT_FALSE(report.contains("range"));

  // Told nothing to extract, it uses the bone preset and says so, unless
  // told to be quiet.
  const Outcome plain = Run_Tool(dir, "convert " + series + " " + (dir / "b.stl"));
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.err.find("the bone preset"), std::string::npos);
  EXPECT_NE(plain.out.find("Wrote "), std::string::npos);
  // Quiet holds for both streams: the note about the preset and the "Wrote" line both go.
  const Outcome quiet =
      Run_Tool(dir, "convert " + series + " " + (dir / "q.stl") + " --quiet");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
}

// The islands options meet the figures a user reads: of the phantom's three
// markers, alike on a 2 mm grid, --keep largest keeps the lowest of the
// equal ones and says so; the kept one's printed volume, typed back as the
// minimum, keeps it and its equals, and a tenth more drops them.
TEST(Tool, IslandOptionsMeetTheFiguresAUserReads) {
  TempDir dir;
  phantom::Options grid;
  // 112 columns and rows at 2 mm span 224 mm, and 82 slices at 2 mm span 164 mm.
  grid.columns = grid.rows = 112;
  grid.slices = 82;
  grid.pixel_spacing = grid.slice_spacing = 2;
  test::Write_Series(grid, dir / "series");
  // The trailing space lets each run append its own option.
  const std::string convert =
      "convert " + (dir / "series") + " " + (dir / "m.stl") + " --iso 2900 --report - ";

  const Outcome largest = Run_Tool(dir, convert + "--keep largest");
  ASSERT_EQ(largest.status, 0) << largest.err;
  const nlohmann::json report = nlohmann::json::parse(largest.out);
  // A report without notes gives an empty string, which fails the match below with a readable
  // message instead of throwing.
  const std::string note = report.value("notes", "");
  std::smatch said;
  // The whole note has to match. Group 1 is the number of equal components and group 2 their
  // volume to one decimal; both are used further down, hence the ASSERT. The match results point
  // into note, so note must stay alive and unchanged as long as said is read.
  ASSERT_TRUE(std::regex_match(note, said, std::regex(
      "([0-9]+) components of equal volume \\(([0-9]+\\.[0-9]) mm3\\): kept the one "
      "reaching lowest in z, then y, then x"))) << note;
  EXPECT_EQ(largest.err, note + "\n");
  EXPECT_EQ(report["components"], 1);
  // Finds the marker with the smallest z, to be compared with the component the tool kept.
  const phantom::Marker* lowest = &phantom::Markers()[0];
  for (const phantom::Marker& m : phantom::Markers()) {
    if (m.lps[2] < lowest->lps[2]) lowest = &m;
  }
  // Entries 4 and 5 are the lower and upper z bound. The marker's z must lie strictly between
  // them, which ties the one remaining component to the lowest marker.
  EXPECT_LT(report["bounds_mm"][4].get<double>(), lowest->lps[2]);
  EXPECT_GT(report["bounds_mm"][5].get<double>(), lowest->lps[2]);
  char printed[32];
  // Rounded to one decimal like the note, so the two figures can be compared as text.
  std::snprintf(printed, sizeof printed, "%.1f", report["volume_mm3"].get<double>());
  EXPECT_EQ(said[2].str(), printed);

  // Rounding can lift the printed figure above the true volume: 113.76, say, prints as 113.8. The
  // typed minimum must still keep all the equal components, so their number has to match the one
  // in the note.
  const Outcome typed = Run_Tool(dir, convert + "--min-volume " + printed);
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(nlohmann::json::parse(typed.out)["components"], std::stoi(said[1].str()));
  // One tenth is the last printed digit, so 113.8 becomes 113.9. Every component then falls below
  // the minimum, and the run ends in status 1 for no model.
  const std::string more = std::to_string(std::strtod(printed, nullptr) + 0.1);
  EXPECT_EQ(Run_Tool(dir, convert + "--min-volume " + more).status, 1);
}

// The print options reach the report, and a bad one is a usage error.
TEST(Tool, PrintOptionsReachTheReport) {
  TempDir dir;
  test::Write_Series(test::Small_Series("slice", 24), dir / "series");  // the whole shell
  const std::string series = dir / "series";
  const Outcome done = Run_Tool(dir, "convert " + series + " " + (dir / "m.stl") +
                                         " --iso 300 --fill-cavities --hollow 4"
                                         " --drain-holes 1 --drain-diameter 16 --report -");
  ASSERT_EQ(done.status, 0) << done.err;
  const nlohmann::json report = nlohmann::json::parse(done.out);
  EXPECT_EQ(report["cavities_filled"], 1);
  EXPECT_EQ(report["hollow_mm"], 4.0);
  EXPECT_EQ(report["drain_holes_mm"].size(), 1u);
  // The one drain hole opens the hollowed inside to the outside, so no closed cavity is left to
  // count.
  EXPECT_EQ(report["cavities"], 0);
  // 17 is the first count past the limit, so this pins the upper end of the range.
  const Outcome refused = Run_Tool(
      dir, "convert " + series + " " + (dir / "n.stl") + " --hollow 4 --drain-holes 17");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("the number of drain holes must lie in 0..16"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace orvex
