#include "surface/presets.h"

#include <iterator>

namespace orvex {
namespace {

// Adult values, as commonly used for threshold segmentation of CT. The upper
// end of "bone" is the top of the 12-bit CT scale; denser voxels (metal) lie
// outside it.
constexpr Preset kPresets[] = {
    {"bone", 226, 3071, "all bone, cortical and cancellous"},
    {"compact-bone", 662, 1988, "cortical bone"},
    {"spongy-bone", 148, 661, "cancellous bone"},
    {"enamel", 1553, 2850, "tooth enamel"},
    {"soft-tissue", -700, 225, "the body's soft tissue, without air"},
    {"muscle", -5, 135, "muscle"},
    {"fat", -205, -51, "fat"},
    {"skin", -718, -177, "skin, the body's outer surface"},
};

}  // namespace

const Preset* Presets_Begin() { return std::begin(kPresets); }
const Preset* Presets_End() { return std::end(kPresets); }
std::size_t Preset_Count() { return std::size(kPresets); }

const Preset* Find_Preset(std::string_view name) {
  for (const Preset& preset : kPresets) {
    if (name == preset.name) return &preset;
  }
  return nullptr;
}

const Preset& Default_Preset() { return kPresets[0]; }

}  // namespace orvex
