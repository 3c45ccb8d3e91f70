// Fuzzes the series listing through the C interface: the input becomes one
// slice file among good phantom slices, whose headers the listing reads for
// every series field (numbers, texts, positions, orientation, spacing).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "orvex/convert.h"

namespace {

std::string folder;
std::string target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = orvex::fuzz::Scratch_Copy_Of_Series() + "/series";
  target = orvex::fuzz::Probed_Slice(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::fuzz::Write_Input(target, data, size);
  orvex_series* series = nullptr;
  size_t count = 0;
  char message[256];
  if (orvex_list_series(folder.c_str(), &series, &count, message,
                        sizeof message) != ORVEX_OK) {
    std::abort();  // a readable folder always lists
  }
  char json[1 << 14];
  orvex_series_json(series, count, json, sizeof json);
  orvex_free_series(series);
  return 0;
}
