// A 5 x 7 pixel font of printable ASCII for the pictures' labels and
// captions, drawn at whole multiples of its size.
#ifndef ORVEX_RENDER_INTERNAL_BITMAP_FONT_H
#define ORVEX_RENDER_INTERNAL_BITMAP_FONT_H

#include <string>

#include "render/preview.h"

namespace orvex::render::internal {

inline constexpr int kGlyphWidth = 5, kGlyphHeight = 7;
// A glyph's cell: one column and two rows of space around the glyph.
inline constexpr int kCellWidth = kGlyphWidth + 1, kCellHeight = kGlyphHeight + 2;

// Width in pixels of `text` at `scale`.
int Text_Width(const std::string& text, int scale);

// Draws `text` with its top left at (x, y), clipped to the picture.
// Characters outside printable ASCII show as '?'.
void Draw_Text(Picture& picture, int x, int y, const std::string& text,
               int scale, const Colour& colour);

}  // namespace orvex::render::internal

#endif  // ORVEX_RENDER_INTERNAL_BITMAP_FONT_H
