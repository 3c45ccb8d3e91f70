/*
 * Runs one Orvex call with both output streams captured and gathers its result, error text,
 * console lines and model bytes for a test to inspect.
 */
#include "phantom_folder.h"

#include "orvex.h"

namespace orvex::test {

Outcome Call_Orvex(const std::string& input, const std::string& output,
                   const std::string& name) {
  // Each capture must be ended by its getter below before another may start.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.result = Orvex(input, output, name, true, 0, nullptr);
  outcome.errors = testing::internal::GetCapturedStderr();
  outcome.console = Split_Lines(testing::internal::GetCapturedStdout());
  outcome.model = Read_File(output + "/" + name + ".stl");
  return outcome;
}

}  // namespace orvex::test
