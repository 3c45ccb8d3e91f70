/*
 * Converts a scaled CIELab triple to 8-bit sRGB through DCMTK's floating-point arithmetic.
 */
#include "labels/internal/cielab.h"

#include <algorithm>
#include <cmath>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmiod/cielabutil.h>

namespace orvex::labels {

std::array<uint8_t, 3> Scaled_Cielab_To_Srgb(uint16_t l, uint16_t a,
                                             uint16_t b) {
  double rgb[3] = {0, 0, 0};
  IODCIELabUtil::dicomLab2RGB(rgb[0], rgb[1], rgb[2], l, a, b);
  std::array<uint8_t, 3> color{};
  for (int c = 0; c < 3; ++c) {
    // A NaN would pass through clamp and give lround no defined result, so non-finite channels
    // become 0.
    const double v = std::isfinite(rgb[c]) ? std::clamp(rgb[c], 0.0, 1.0) : 0;
    color[c] = static_cast<uint8_t>(std::lround(v * 255));
  }
  return color;
}

}  // namespace orvex::labels
