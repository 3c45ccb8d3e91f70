/*
 * Captures both output streams around a single library call, then reads the log and model back
 * from the output folder.
 */
#include "call.h"

#include <gtest/gtest.h>

#include "orvex.h"
#include "support.h"

namespace orvex::test {

Outcome Call_Orvex(const std::string& input, const std::string& output,
                   const std::string& name, bool auto_mode, int iso,
                   int* status) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.result = Orvex(input, output, name, auto_mode, iso, status);
  // Fetching a stream also ends its capture; left open, the next call's capture would abort the
  // test program.
  outcome.errors = testing::internal::GetCapturedStderr();
  outcome.console = Split_Lines(testing::internal::GetCapturedStdout());
  outcome.log = Read_Lines(output + "/logFile.txt");
  outcome.model = Read_File(output + "/" + name + ".stl");
  return outcome;
}

}  // namespace orvex::test
