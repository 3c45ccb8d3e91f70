// What the harnesses share: a scratch copy of the good slices, and an input
// written over one of them.
#ifndef ORVEX_FUZZ_HARNESS_H
#define ORVEX_FUZZ_HARNESS_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvex::fuzz {

// A fresh folder under TMPDIR holding a copy of the good slices as
// `series`; returns the folder.
inline std::string Scratch_Copy_Of_Series() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") +
                        "/orvex-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  std::filesystem::copy(ORVEX_FUZZ_DIR "/series", pattern + "/series");
  return pattern;
}

// The byte-sorted listing of the series is ".", "..", slice0000.dcm, ...:
// position 5, the one the compression probe reads, is the fourth slice.
inline std::string Probed_Slice(const std::string& series) {
  return series + "/slice0003.dcm";
}

// Replaces the file at `path` with the bytes given.
inline void Write_Input(const std::string& path, const uint8_t* data,
                        size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Writes the bytes given to `path`, made when missing.
inline void Write_New_Input(const std::string& path, const uint8_t* data,
                            size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  ::close(fd);
  Write_Input(path, data, size);
}

}  // namespace orvex::fuzz

#endif  // ORVEX_FUZZ_HARNESS_H
