// The small picture a model file carries for file browsers and slicers.
#ifndef ORVEX_RENDER_THUMBNAIL_H
#define ORVEX_RENDER_THUMBNAIL_H

#include <cstdint>
#include <vector>

#include "render/preview.h"

namespace orvex::render {

// Pixels a side: what slicers and file dialogs show without scaling up.
inline constexpr int kThumbnailSize = 256;

// The three-quarter view of `parts`, square, without labels, as PNG bytes.
// Throws Render_Error as Render_Preview does; empty when the encoder fails.
std::vector<uint8_t> Thumbnail_Png(const std::vector<Part>& parts);

}  // namespace orvex::render

#endif  // ORVEX_RENDER_THUMBNAIL_H
