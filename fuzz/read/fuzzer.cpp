// Fuzzes the read stage: the input becomes one slice file among good phantom
// slices, at the listing position that the compression probe reads, so the
// readability test, the probe, the series choice and the load all see it.
// The good slices are fuzz/series; the seeds in fuzz/read/seeds are
// encodings of one of them, so mutants stay in the same series and reach
// the load.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <vtkDICOMReader.h>
#include <vtkObject.h>
#include <vtkSmartPointer.h>

#include "control/surface_modeler.h"

namespace {

std::string folder;
std::string target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtkObject::GlobalWarningDisplayOff();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") +
                        "/orvex-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  folder = pattern;
  // Eight small slices: quick to load, good ones on both sides of the fuzzed.
  std::filesystem::copy(ORVEX_FUZZ_DIR "/series", folder);
  // The byte-sorted listing is ".", "..", slice0000.dcm, ...: position 5 is
  // the fourth slice.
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

  // No run-log path: the lines are lost, as with an output folder that
  // cannot be opened.
  orvex::SurfaceModeler modeler;
  vtkSmartPointer<vtkDICOMReader> reader = modeler.Read_Dicom(folder.c_str());
  return 0;
}
