// Where outputs may go: never over another output of the same call, never
// over a file of the input, never into a folder that cannot take them; a
// refused call writes nothing at all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Read_File;
using test::TempDir;

// Every file under `root` by its path from there: the bytes of a regular
// file, where a link points.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = Read_File(entry.path().string());
    }
  }
  return files;
}

struct Tool_Run {
  int status;
  std::string out, err;
};

class OutputPaths : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(work);
    // ser: a series one of whose slices is named like a model.
    test::Write_Series(test::Small_Series(), In("ser"));
    fs::rename(In("ser/slice0001.dcm"), In("ser/I10.stl"));
    // named: slices named like the first form's model and run log.
    test::Write_Series(test::Small_Series(), In("named"));
    fs::rename(In("named/slice0003.dcm"), In("named/m.stl"));
    fs::rename(In("named/slice0005.dcm"), In("named/logFile.txt"));
    fs::create_directories(In("out/use"));
    fs::create_directory(In("out2"));
    std::ofstream(In("out/use/r4.stl")) << "an earlier model";
    fs::create_hard_link(In("out/use/r4.stl"), In("out/hard.json"));
    fs::create_symlink("use/r4.stl", In("out/soft.json"));
    fs::create_hard_link(In("ser/slice0002.dcm"), In("out/slice.stl"));
    fs::create_hard_link(In("ser/slice0004.dcm"), In("out2/logFile.txt"));
    // Earlier outputs beside the slices, which later runs may replace.
    for (const char* earlier : {"ser/model.stl", "ser/report.json", "ser/logFile.txt"}) {
      std::ofstream(In(earlier)) << "written by an earlier run";
    }
    std::ofstream(In("out/keep.txt")) << "kept";
    fs::create_hard_link(In("out/keep.txt"), In("out/linked.json"));
  }

  std::string In(const std::string& name) const { return work + "/" + name; }

  // A shell command run from the work folder, so that paths are spelled
  // from there, and the tool so.
  Tool_Run Run_Shell(const std::string& command) const {
    const std::string line = "cd " + work + " && " + command + " >" + (scratch / "stdout") +
                             " 2>" + (scratch / "stderr");
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read_File(scratch / "stdout"),
            Read_File(scratch / "stderr")};
  }
  Tool_Run Run_Tool(const std::string& arguments) const {
    return Run_Shell(std::string(ORVEX_TOOL) + " " + arguments);
  }

  TempDir scratch;  // the work folder and the tool's captured output
  const std::string work = scratch / "work";
};

TEST_F(OutputPaths, OutputsThatWouldMeetAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string arguments;  // run from the work folder
    int status;
    std::string says;                 // on stderr, or on stdout for the first form
    std::set<std::string> written;    // the only files that may change or appear
  };
  const std::string c = "convert ser ";
  const Case cases[] = {
      // The report and the model, one file however spelled.
      {c + "out/r2.stl --iso 300 --report out/r2.stl", 2,
       "the output out/r2.stl is the same file as the model out/r2.stl", {}},
      {c + "out/use/r4.stl --iso 300 --report ./out/use/../use/r4.stl", 2,
       "is the same file as the model", {}},
      {c + "out/use/r4.stl --iso 300 --report out/hard.json", 2,
       "is the same file as the model", {}},
      {c + "out/use/r4.stl --iso 300 --report out/soft.json", 2,
       "is the same file as the model", {}},
      {c + "out/soft.json.stl --iso 300 --report out/./soft.json.stl", 2,
       "is the same file as the model", {}},
      // An output over a file of the input, by name or by link.
      {c + "ser/I10.stl --iso 300", 2,
       "the model ser/I10.stl is the input file ser/I10.stl", {}},
      {c + "out/slice.stl --iso 300", 2, "is the input file ser/slice0002.dcm", {}},
      {c + "out/m.stl --iso 300 --report ser/slice0000.dcm", 2,
       "the output ser/slice0000.dcm is the input file", {}},
      {"convert named named/m.stl --iso 300", 2, "is the input file named/m.stl", {}},
      // A report that cannot be written, known before the model is.
      {c + "out/m.stl --iso 300 --report out/missing/r.json", 2,
       "the output folder out/missing does not exist", {}},
      {c + "out/m.stl --iso 300 --report out/use", 2, "out/use is a folder", {}},
      // The first form: a model or run-log name that is a slice.
      {"--iso 300 named named m", 1,
       "Model file would replace a DICOM file of the input: nothing written", {}},
      {"--iso 300 named named other", 1,
       "Run log would replace a DICOM file of the input: nothing written", {}},
      {"--iso 300 ser out2 m", 1,
       "Run log would replace a DICOM file of the input: nothing written", {}},
      // What stays allowed: outputs beside the slices, and earlier ones
      // there or elsewhere replaced.
      {c + "ser/model.stl --iso 300 --report ser/report.json", 0, "",
       {"ser/model.stl", "ser/report.json"}},
      {c + "out/use/r4.stl --iso 300 --report out/use/r4.json", 0, "",
       {"out/use/r4.stl", "out/use/r4.json"}},
      {"--iso 300 ser ser m", 0, "", {"ser/m.stl", "ser/logFile.txt"}},
      // A report replaces its name whole, as the model does, and never
      // writes through it into another file.
      {c + "out/r5.stl --iso 300 --report out/linked.json", 0, "",
       {"out/r5.stl", "out/linked.json"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.arguments);
    const auto before = Snapshot(work);
    const Tool_Run tool = Run_Tool(k.arguments);
    EXPECT_EQ(tool.status, k.status) << tool.err;
    if (!k.says.empty()) {
      const std::string& shown = k.arguments.rfind("convert", 0) == 0 ? tool.err : tool.out;
      EXPECT_NE(shown.find(k.says), std::string::npos) << shown;
    }
    if (k.status == 2) {
      EXPECT_EQ(std::count(tool.err.begin(), tool.err.end(), '\n'), 1) << tool.err;
    }
    const auto after = Snapshot(work);
    for (const auto& [name, bytes] : after) {
      if (k.written.count(name) > 0) continue;
      const auto was = before.find(name);
      EXPECT_TRUE(was != before.end() && was->second == bytes)
          << name << (was == before.end() ? " appeared" : " changed");
    }
    for (const auto& [name, bytes] : before) {
      EXPECT_EQ(after.count(name), 1u) << name << " went";
    }
    for (const std::string& name : k.written) EXPECT_EQ(after.count(name), 1u) << name;
  }
}

// The C interface refuses the model over a slice with the tool's words, and
// checks the files its caller will write as it checks the model.
// A report folder that cannot take files (read-only here, where a mount
// namespace of its own can be had) is known before any work.
TEST_F(OutputPaths, AReportFolderThatCannotTakeFilesIsKnownUpFront) {
  fs::create_directory(In("ro"));
  const Tool_Run run = Run_Shell(
      "{ unshare -m --propagation private true || exit 77; } && "
      "unshare -m --propagation private sh -c 'mount --bind ro ro && "
      "mount -o remount,bind,ro ro || exit 77; \"$0\" \"$@\"' " + std::string(ORVEX_TOOL) +
      " convert ser out/m.stl --iso 300 --report ro/r.json");
  if (run.status == 77) {
    GTEST_SKIP() << "no read-only mount in a namespace of its own here";
  }
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err, "orvex: cannot write in the output folder ro: Read-only file system\n");
  EXPECT_FALSE(fs::exists(In("out/m.stl")));
}

// The C interface refuses as the tool does, and checks the files its caller
// will write as it checks the model.
TEST_F(OutputPaths, TheInterfaceRefusesAsTheToolDoes) {
  const std::string slice = In("ser/I10.stl");
  const auto before = Snapshot(work);
  struct Case {
    std::string output, other, says;
  };
  const Case cases[] = {
      {slice, "", "the model " + slice + " is the input file " + slice},
      {In("out/m.stl"), In("ser/slice0003.dcm"),
       "the output " + In("ser/slice0003.dcm") + " is the input file"},
      {In("out/m.stl"), In("out/../out/m.stl"), "is the same file as the model"},
      {In("out/m.stl"), In("out/none/r.json"), "does not exist"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.output + " " + k.other);
    orvex_convert_options options;
    orvex_convert_options_init(&options);
    const char* others[] = {k.other.c_str(), nullptr};
    if (!k.other.empty()) options.other_outputs = others;
    orvex_report report;
    orvex_report_init(&report);
    EXPECT_EQ(orvex_convert(In("ser").c_str(), k.output.c_str(), &options, &report),
              ORVEX_ERROR_ARGUMENT);
    EXPECT_NE(std::string(report.message).find(k.says), std::string::npos)
        << report.message;
  }
  EXPECT_EQ(Snapshot(work), before);
}

}  // namespace
}  // namespace orvex
