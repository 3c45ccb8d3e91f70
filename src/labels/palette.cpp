#include "labels/palette.h"

namespace orvex {
namespace {

// Twelve colours that stay apart from one another and from white and black
// (a qualitative palette), repeated in order.
constexpr std::array<uint8_t, 3> kPalette[] = {
    {{31, 119, 180}}, {{255, 127, 14}}, {{44, 160, 44}},  {{214, 39, 40}},
    {{148, 103, 189}}, {{140, 86, 75}}, {{227, 119, 194}}, {{127, 127, 127}},
    {{188, 189, 34}}, {{23, 190, 207}}, {{174, 199, 232}}, {{255, 187, 120}}};

}  // namespace

std::array<uint8_t, 3> Display_Color(const Structure& structure, size_t place) {
  if (structure.has_color) return structure.color;
  return kPalette[place % (sizeof kPalette / sizeof kPalette[0])];
}

}  // namespace orvex
