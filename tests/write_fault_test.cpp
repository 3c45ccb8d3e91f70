// Faults while writing the model: the call says nothing was written, leaves
// no partial file, and a model of an earlier call with that name survives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "phantom_folder.h"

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

// An earlier call writes the model; then the file system is full, or the
// process may not write more than a few KiB, and the same call runs again.
// The second call's output is kept in $KEEP: its exit status, its console,
// the folder listing and the model file as it then is.
TEST(WriteFaults, FullFileSystemOrWriteLimitKeepsTheEarlierModel) {
  struct Case {
    const char* what;
    std::string script;
    std::string listing;  // the output folder after the second call
  };
  const std::string second_call =
      "\"$TOOL\" \"$IN\" \"$OUT\" model >\"$KEEP/console\"; "
      "echo $? >\"$KEEP/status\"";
  const std::string inspect =
      "; ls -A \"$OUT\" >\"$KEEP/listing\"; "
      "cp \"$OUT/model.stl\" \"$KEEP/after.stl\"";
  const Case cases[] = {
      // A small tmpfs in a mount namespace of its own (needs the right to
      // mount; the case is skipped without it), filled up to 8 KiB.
      {"full tmpfs",
       "unshare -m --propagation private bash -c '\\''"
       "mount -t tmpfs -o size=1m tmpfs \"$OUT\" || exit 77; "
       "\"$TOOL\" \"$IN\" \"$OUT\" model || exit 3; "
       "cp \"$OUT/model.stl\" \"$KEEP/earlier.stl\"; "
       "dd if=/dev/zero of=\"$OUT/filler\" bs=4k 2>/dev/null; "
       "truncate -s -8k \"$OUT/filler\"; " + second_call + inspect + "'\\''",
       "filler\nlogFile.txt\nmodel.stl\n"},
      // The file size limit: writing past it fails with EFBIG.
      {"file size limit",
       "\"$TOOL\" \"$IN\" \"$OUT\" model || exit 3; "
       "cp \"$OUT/model.stl\" \"$KEEP/earlier.stl\"; "
       "(trap \"\" XFSZ; ulimit -f 8; " + second_call + ")" + inspect,
       "logFile.txt\nmodel.stl\n"},
  };
  TempDir input;
  // Large enough that its model does not fit into 8 KiB.
  test::Write_Series(test::Small_Series("slice", 16, 64), input.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir output, keep;
    const int status = Run_Script(c.script, input.path(), output.path(),
                                  keep.path());
    if (status == 77) {
      std::cout << "skipped " << c.what << ": cannot mount a tmpfs here\n";
      continue;
    }
    ASSERT_EQ(status, 0);
    const std::string earlier = Read_File(keep / "earlier.stl");
    ASSERT_GT(earlier.size(), 8u * 1024u);
    EXPECT_EQ(Read_File(keep / "status"), "1\n") << "exit status: no model";
    EXPECT_TRUE(Has_Line(test::Read_Lines(keep / "console"),
                         "No model written"));
    EXPECT_EQ(Read_File(keep / "listing"), c.listing)
        << "no partial file is left";
    EXPECT_EQ(Read_File(keep / "after.stl"), earlier);
  }
}

}  // namespace
}  // namespace orvex
