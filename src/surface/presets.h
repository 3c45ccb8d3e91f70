// Named intensity ranges for common CT tissues, kept as data: a threshold
// segmentation of one of them gives the model of that tissue.
#ifndef ORVEX_SURFACE_PRESETS_H
#define ORVEX_SURFACE_PRESETS_H

#include <cstddef>
#include <string_view>

namespace orvex {

struct Preset {
  const char* name;  // what a user types: lower case, words joined by '-'
  double lower;      // Hounsfield units, both ends inside the range
  double upper;
  const char* what;  // one line for a person
};

// The table, in the order a listing shows it.
const Preset* Presets_Begin();
const Preset* Presets_End();
std::size_t Preset_Count();

// The preset of that name, null when there is none.
const Preset* Find_Preset(std::string_view name);

// The preset a conversion uses when it is told nothing of what to extract.
const Preset& Default_Preset();

}  // namespace orvex

#endif  // ORVEX_SURFACE_PRESETS_H
