// Fuzzes the RT structure set reader: each input is a structure set, put
// into a copy of the good phantom slices (fuzz/series), whose grid it takes
// when it references them; otherwise the grid is made from its contours.
// The first byte of the preamble, which DICOM leaves unread, picks the
// options. A refusal must say why; with the default options the listing must
// agree with the read. The seeds in fuzz/rtstruct/seeds reference
// fuzz/series (fuzz/make_label_seeds.py writes them).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "control/quiet_dependencies.h"
#include "harness.h"
#include "labels/rt_structures.h"

namespace {

std::string target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvex::Quiet_Dependencies();
  target = orvex::fuzz::Scratch_Copy_Of_Series() + "/series/rtstruct.dcm";
  std::ofstream{target};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::fuzz::Write_Input(target, data, size);
  // Coarse in-plane spacings keep grids made from wide contours small.
  constexpr double kSpacings[] = {1.0, 4.0, 16.0, 64.0};
  const uint8_t choice = size > 0 ? data[0] : 0;
  orvex::Rt_Options options;
  options.refuse_bad_contours = (choice & 1) != 0;
  options.spacing_mm = kSpacings[(choice >> 1) & 3];
  orvex::Label_Volume volume;
  std::vector<std::string> notices;
  std::string error;
  const bool read = orvex::Read_Rt_Structures(target, nullptr, options,
                                              &volume, &notices, &error);
  if (!read && error.empty()) std::abort();
  if ((choice & 7) != 0) return 0;
  std::vector<orvex::Structure> listed;
  if (orvex::List_Rt_Structures(target, &listed, nullptr, &error) != read) {
    std::abort();
  }
  if (!read) return 0;
  if (listed.size() != volume.structures.size()) std::abort();
  for (std::size_t s = 0; s < listed.size(); ++s) {
    if (listed[s].voxels != volume.structures[s].voxels) std::abort();
  }
  return 0;
}
