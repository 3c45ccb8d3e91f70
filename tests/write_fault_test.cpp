// Faults while writing the model: the call says nothing was written and
// leaves no partial file, nor a model of an earlier call under that name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <iostream>
#include <iterator>

#include "phantom_folder.h"
#include "platform/platform.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Call_Orvex;
using test::Has_Line;
using test::Outcome;
using test::Read_File;
using test::TempDir;

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFaults, OutputFolderThatCannotBeCreated) {
  TempDir input, parent;
  test::Write_Series(test::Small_Series(), input.path());
  std::ofstream(parent / "a-file") << "not a folder";
  struct Case {
    const char* what;
    std::string save_path;
  };
  const Case cases[] = {
      {"missing parent folder", parent / "missing/out"},
      {"a file in the way", parent / "a-file"},
      {"below a file", parent / "a-file/out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome call = Call_Orvex(input.path(), c.save_path);
    EXPECT_FALSE(call.result);
    EXPECT_TRUE(Has_Line(call.console, "No model written"));
    EXPECT_EQ(Listing(parent.path()), (std::vector<std::string>{"a-file"}));
    EXPECT_EQ(Read_File(parent / "a-file"), "not a folder");
  }
}

// A base name with "/" inside names a file in a subfolder that nothing
// creates.
TEST(WriteFaults, ModelNameInAMissingSubfolder) {
  TempDir input, output;
  test::Write_Series(test::Small_Series(), input.path());
  const Outcome call = Call_Orvex(input.path(), output.path(), "sub/model");
  EXPECT_FALSE(call.result);
  EXPECT_TRUE(Has_Line(call.console, "No model written"));
  EXPECT_EQ(Listing(output.path()), (std::vector<std::string>{"logFile.txt"}));
}

// The temporary file beside the model has a name of its own length, so a
// model name as long as the file system takes is written.
TEST(WriteFaults, LongestModelNamesAreWritten) {
  TempDir input;
  test::Write_Series(test::Small_Series(), input.path());
  for (const size_t length : {size_t{240}, size_t{251}}) {  // 251 + ".stl"
    SCOPED_TRACE(length);
    TempDir output;
    const std::string name(length, 'm');
    const Outcome call = Call_Orvex(input.path(), output.path(), name);
    EXPECT_TRUE(call.result);
    EXPECT_FALSE(call.model.empty());
    EXPECT_EQ(Listing(output.path()),
              (std::vector<std::string>{"logFile.txt", name + ".stl"}));
  }
}

// An exception inside the call: the line and the result say what is on
// disk. The clock stands in for any step that throws: at the first reading,
// before anything is written, or at the first reading once the model is in
// place.
std::string watched_model;
int64_t Clock_Throwing_At_Once() { throw std::runtime_error("clock"); }
int64_t Clock_Throwing_Once_Written() {
  if (fs::exists(watched_model)) throw std::runtime_error("clock");
  return 0;
}

TEST(WriteFaults, InternalErrorSaysWhetherTheModelIsWritten) {
  struct Case {
    const char* what;
    platform::Clock clock;
    bool earlier;  // a model of an earlier call is there
    bool written;
    std::vector<std::string> tail;  // the console's last lines
  };
  const Case cases[] = {
      {"before anything is written", &Clock_Throwing_At_Once, true, false,
       {"Modeling stopped by an internal error: no model written",
        "Earlier model removed"}},
      {"once the model is in place", &Clock_Throwing_Once_Written, false,
       true, {"Modeling stopped by an internal error: model written"}},
  };
  TempDir input;
  test::Write_Series(test::Small_Series(), input.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir output;
    watched_model = output / "model.stl";
    if (c.earlier) std::ofstream(watched_model) << "an earlier model";
    platform::Set_Clock(c.clock);
    const Outcome call = Call_Orvex(input.path(), output.path());
    platform::Set_Clock(nullptr);
    EXPECT_EQ(call.result, c.written);
    ASSERT_GE(call.console.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(call.console.end() - c.tail.size(),
                                       call.console.end()),
              c.tail);
    if (c.written) {
      EXPECT_GT(call.model.size(), 84u);
    } else {
      EXPECT_FALSE(fs::exists(watched_model));
    }
  }
}

// Runs `script` with bash and returns its exit status; the tool, the input
// and the output folder are in $TOOL, $IN and $OUT, scratch files in $KEEP.
int Run_Script(const std::string& script, const std::string& input,
               const std::string& output, const std::string& keep) {
  const std::string command = "TOOL='" + std::string(ORVEX_TOOL) + "' IN='" +
                              input + "' OUT='" + output + "' KEEP='" + keep +
                              "' bash -c '" + script + "' >/dev/null 2>&1";
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The kernel features the fault cases need, asked of the machine the way the
// cases use them: a reason when one is missing, empty when it is there. In a
// container or a chroot (whose root is no mount point) a mount namespace or
// a tmpfs may be refused even to root.
std::string Missing_Tmpfs() {
  TempDir probe;
  const int status = Run_Script(
      "unshare -m --propagation private true || exit 10; "
      "unshare -m --propagation private mount -t tmpfs -o size=1m tmpfs "
      "\"$OUT\" || exit 11",
      "", probe.path(), probe.path());
  return status == 0    ? ""
         : status == 10 ? "no private mount namespace (unshare -m fails)"
         : status == 11 ? "cannot mount a tmpfs in a mount namespace"
                        : "unshare is missing";
}

std::string Missing_File_Size_Limit() {
  TempDir probe;
  return Run_Script("(trap \"\" XFSZ; ulimit -f 1 && "
                    "! dd if=/dev/zero of=\"$OUT/big\" bs=4k count=2)",
                    "", probe.path(), probe.path()) == 0
             ? ""
             : "the file size limit cannot be set or is not enforced";
}

// An earlier call writes the model; then the file system is full, or the
// process may not write more than a few KiB, and the same call runs again.
// It writes no model, so it removes the earlier one, which a host would
// otherwise take for its result. The second call's output is kept in $KEEP:
// its exit status, its console and the folder listing.
TEST(WriteFaults, FullFileSystemOrWriteLimitRemovesTheEarlierModel) {
  struct Case {
    const char* what;
    std::function<std::string()> missing;  // why it cannot run here
    std::string script;
    std::string listing;  // the output folder after the second call
  };
  const std::string second_call =
      "\"$TOOL\" \"$IN\" \"$OUT\" model >\"$KEEP/console\"; "
      "echo $? >\"$KEEP/status\"";
  const std::string inspect = "; ls -A \"$OUT\" >\"$KEEP/listing\"";
  const Case cases[] = {
      // A small tmpfs in a mount namespace of its own, filled up to 8 KiB.
      {"full tmpfs", Missing_Tmpfs,
       "unshare -m --propagation private bash -c '\\''"
       "mount -t tmpfs -o size=1m tmpfs \"$OUT\" || exit 77; "
       "\"$TOOL\" \"$IN\" \"$OUT\" model || exit 3; "
       "cp \"$OUT/model.stl\" \"$KEEP/earlier.stl\"; "
       "dd if=/dev/zero of=\"$OUT/filler\" bs=4k 2>/dev/null; "
       "truncate -s -8k \"$OUT/filler\"; " + second_call + inspect + "'\\''",
       "filler\nlogFile.txt\n"},
      // The file size limit: writing past it fails with EFBIG.
      {"file size limit", Missing_File_Size_Limit,
       "\"$TOOL\" \"$IN\" \"$OUT\" model || exit 3; "
       "cp \"$OUT/model.stl\" \"$KEEP/earlier.stl\"; "
       "(trap \"\" XFSZ; ulimit -f 8; " + second_call + ")" + inspect,
       "logFile.txt\n"},
  };
  TempDir input;
  // Large enough that its model does not fit into 8 KiB.
  test::Write_Series(test::Small_Series("slice", 16, 64), input.path());
  size_t skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (const std::string why = c.missing(); !why.empty()) {
      std::cout << "skipped " << c.what << ": " << why << "\n";
      ++skipped;
      continue;
    }
    TempDir output, keep;
    const int status = Run_Script(c.script, input.path(), output.path(),
                                  keep.path());
    ASSERT_EQ(status, 0);
    ASSERT_GT(Read_File(keep / "earlier.stl").size(), 8u * 1024u);
    EXPECT_EQ(Read_File(keep / "status"), "1\n") << "exit status: no model";
    const auto console = test::Read_Lines(keep / "console");
    EXPECT_TRUE(Has_Line(console, "No model written"));
    EXPECT_TRUE(Has_Line(console, "Earlier model removed"));
    EXPECT_EQ(Read_File(keep / "listing"), c.listing)
        << "no partial file, no earlier model";
  }
  if (skipped == std::size(cases)) GTEST_SKIP() << "see the reasons above";
}

}  // namespace
}  // namespace orvex
