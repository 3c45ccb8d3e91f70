// One Orvex call as a host makes it, with everything it printed and wrote.
#ifndef ORVEX_TESTS_CALL_H
#define ORVEX_TESTS_CALL_H

#include <string>
#include <vector>

namespace orvex::test {

struct Outcome {
  bool result = false;
  std::vector<std::string> console;  // standard output, line by line
  std::string errors;                // standard error
  std::vector<std::string> log;      // the run log after the call
  std::string model;  // bytes of <output>/<name>.stl, empty when missing
};

Outcome Call_Orvex(const std::string& input, const std::string& output,
                   const std::string& name = "model", bool auto_mode = true,
                   int iso = 0, int* status = nullptr);

}  // namespace orvex::test

#endif  // ORVEX_TESTS_CALL_H
