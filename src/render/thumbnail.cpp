/*
 * Draws one unlabelled oblique view with the preview renderer and packs the picture into PNG
 * bytes.
 */
#include "render/thumbnail.h"

#include <string>

#include "render/png.h"

namespace orvex::render {

std::vector<uint8_t> Thumbnail_Png(const std::vector<Part>& parts) {
  Preview_Options options;
  options.views = {View::kOblique};
  options.view_size = kThumbnailSize;
  options.labels = false;
  std::vector<uint8_t> png;
  std::string error;
  // Clearing drops any bytes a failed encoder left behind.
  if (!Encode_Png(Render_Preview(parts, options), &png, &error)) png.clear();
  return png;
}

}  // namespace orvex::render
