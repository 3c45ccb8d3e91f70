// Fuzzes the NIfTI reader: the input's first byte picks the file name (bit
// 0: .nii.gz, else .nii), the rest is the file. A label map that reads is
// traced, when it is small, so damaged tables, frames and voxels reach the
// extraction too. Whatever the bytes, the reader must refuse or read; it
// must never crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "harness.h"
#include "labels/label_surfaces.h"
#include "labels/nifti_file.h"

namespace {

std::string plain, compressed;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/orvex-fuzz-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  plain = folder + "/input.nii";
  compressed = folder + "/input.nii.gz";
  for (const std::string& path : {plain, compressed}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    ::close(fd);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& path = (data[0] & 1) != 0 ? compressed : plain;
  orvex::fuzz::Write_Input(path, data + 1, size - 1);
  orvex::Read_Request request;
  request.max_voxels = int64_t{1} << 20;  // within the fuzzer's malloc limit
  orvex::Input_Volume volume;
  std::string error;
  if (orvex::Read_Nifti(path, request, &volume, &error) && volume.labels &&
      volume.label_volume.Voxel_Count() <= (int64_t{1} << 15)) {
    orvex::Extract_Label_Surfaces(
        volume.label_volume, std::vector<char>(volume.label_volume.structures.size(), 1));
  }
  return 0;
}
