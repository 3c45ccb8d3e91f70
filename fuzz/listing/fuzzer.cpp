// Fuzzes the series listing through the C interface: the input becomes one
// slice file among good phantom slices, whose headers the listing reads for
// every series field (numbers, texts, positions, orientation, spacing).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvex/convert.h"

namespace {

std::string folder;
std::string target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") +
                        "/orvex-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  folder = pattern;
  std::filesystem::copy(ORVEX_FUZZ_DIR "/series", folder);
  target = folder + "/slice0003.dcm";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);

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
