// The command-line tool: exit status and the one stderr line of each outcome.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support.h"

namespace orvex {
namespace {

using test::Read_File;
using test::TempDir;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Run_Tool(const TempDir& dir, const std::string& arguments) {
  const std::string command = std::string(ORVEX_TOOL) + " " + arguments +
                              " >" + (dir / "stdout") + " 2>" + (dir / "stderr");
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read_File(dir / "stdout"),
          Read_File(dir / "stderr")};
}

TEST(Tool, ExitStatusAndStderrFollowTheOutcome) {
  TempDir dir;
  std::filesystem::create_directory(dir / "empty");
  const std::string empty = dir / "empty";
  const std::string out = dir / "out";
  struct Case {
    std::string arguments;
    int status;
    std::string err;  // the whole of stderr
  };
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
    EXPECT_EQ(outcome.err, c.err) << c.arguments;
  }
  EXPECT_NE(Run_Tool(dir, "--help").out.find("Usage: orvex"), std::string::npos);
  EXPECT_NE(Run_Tool(dir, "--iso -500 " + empty + " " + out + " m")
                .out.find("Manually Modeling Mode"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex
