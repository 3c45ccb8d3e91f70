// The colour a structure is shown in: its file's, or one of a fixed palette
// by its place in the file's list when the file gives none.
#ifndef ORVEX_LABELS_PALETTE_H
#define ORVEX_LABELS_PALETTE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "labels/label_volume.h"

namespace orvex {

std::array<uint8_t, 3> Display_Color(const Structure& structure, size_t place);

}  // namespace orvex

#endif  // ORVEX_LABELS_PALETTE_H
