// Fuzzes the read stage: the input becomes one slice file among good phantom
// slices, at the listing position that the compression probe reads, so the
// readability test, the probe and the series load all see it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vtkDICOMReader.h>
#include <vtkObject.h>
#include <vtkSmartPointer.h>

#include "control/surface_modeler.h"
#include "phantom/phantom.h"

namespace {

std::string folder;
std::string target;

// Small slices keep an iteration short; eight of them leave good slices on
// both sides of the fuzzed one.
orvex::phantom::Options Good_Slices() {
  orvex::phantom::Options options;
  options.columns = 32;
  options.rows = 32;
  options.slices = 8;
  options.pixel_spacing = 8.0;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtkObject::GlobalWarningDisplayOff();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") +
                        "/orvex-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  folder = pattern;
  const orvex::phantom::Options options = Good_Slices();
  std::string error;
  if (!orvex::phantom::Write_Phantom(options, folder, &error)) {
    std::fprintf(stderr, "cannot write the good slices: %s\n", error.c_str());
    std::abort();
  }
  // The byte-sorted listing is ".", "..", slice0000.dcm, ...: position 5 is
  // the fourth slice.
  target = folder + "/" + orvex::phantom::File_Name(options, 3);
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
