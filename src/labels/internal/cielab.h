// Recommended Display CIELab Value to an sRGB colour.
#ifndef ORVEX_LABELS_INTERNAL_CIELAB_H
#define ORVEX_LABELS_INTERNAL_CIELAB_H

#include <array>
#include <cstdint>

namespace orvex::labels {

// DICOM scales CIELab to 0..65535: L* = L * 100 / 65535, a* = a * 255 /
// 65535 - 128, b* likewise. L*a*b* goes to XYZ with the D65 white point,
// XYZ to linear sRGB by the sRGB matrix; a colour beyond the sRGB gamut has
// all three channels lifted by the same amount until none is negative; then
// the sRGB transfer curve, each channel clamped at 1 and rounded to 0..255.
// D65 rather than the D50 of an ICC profile's connection space, and the
// lift, because that is how DCMTK's IODCIELabUtil (which does the
// arithmetic) and the web viewers built on its formulas convert, so a
// segment keeps the colour it shows there.
std::array<uint8_t, 3> Scaled_Cielab_To_Srgb(uint16_t l, uint16_t a,
                                             uint16_t b);

}  // namespace orvex::labels

#endif  // ORVEX_LABELS_INTERNAL_CIELAB_H
