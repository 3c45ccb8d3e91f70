// Fuzzes the DICOM SEG reader: each input is a SEG file, read into label
// layers and listed. A refusal must say why, and the listing must agree with
// the read. The seeds in fuzz/seg/seeds are small SEGs of every kind and
// encoding the reader takes (fuzz/make_label_seeds.py writes them).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "control/quiet_dependencies.h"
#include "harness.h"
#include "labels/dicom_seg.h"

namespace {

std::string target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvex::Quiet_Dependencies();
  target = orvex::fuzz::Scratch_Copy_Of_Series() + "/seg.dcm";
  std::ofstream{target};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::fuzz::Write_Input(target, data, size);
  orvex::Label_Volume volume;
  std::string error;
  const bool read = orvex::Read_Dicom_Seg(target, &volume, &error);
  if (!read && error.empty()) std::abort();
  std::vector<orvex::Structure> listed;
  std::string listing_error;
  if (orvex::List_Dicom_Seg(target, &listed, &listing_error) != read) {
    std::abort();
  }
  if (!read) return 0;
  if (listed.size() != volume.structures.size()) std::abort();
  for (std::size_t s = 0; s < listed.size(); ++s) {
    const orvex::Structure& structure = volume.structures[s];
    if (listed[s].voxels != structure.voxels || structure.code == 0 ||
        structure.layer < 0 ||
        static_cast<std::size_t>(structure.layer) >= volume.layers.size()) {
      std::abort();
    }
  }
  return 0;
}
