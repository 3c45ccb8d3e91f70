// Pictures as PNG files, through libpng.
#ifndef ORVEX_RENDER_PNG_H
#define ORVEX_RENDER_PNG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/preview.h"

namespace orvex::render {

// The picture as a PNG file's bytes: 8-bit RGB, no time or text chunks, so
// the same picture always gives the same bytes. False, with `error` set,
// when the encoder fails.
bool Encode_Png(const uint8_t* rgb, int width, int height,
                std::vector<uint8_t>* png, std::string* error);
inline bool Encode_Png(const Picture& picture, std::vector<uint8_t>* png,
                       std::string* error) {
  if (picture.rgb.size() != 3 * static_cast<std::size_t>(picture.width) * picture.height) {
    *error = "PNG: the picture's size does not match its pixels";
    return false;
  }
  return Encode_Png(picture.rgb.data(), picture.width, picture.height, png, error);
}

// Writes `bytes` to `path` complete or not at all: under a temporary name
// beside it, renamed over it when whole. On failure an earlier file at
// `path` is left as it was and `error` says why.
bool Write_File_Whole(const std::vector<uint8_t>& bytes, const std::string& path,
                      std::string* error);

// The same in two steps, for a file that goes in place only once another
// is written: Write puts the bytes under a temporary name beside `path`,
// Commit renames that file over `path`. A temporary file not committed
// goes with the object.
class Pending_File {
 public:
  Pending_File() = default;
  Pending_File(const Pending_File&) = delete;
  Pending_File& operator=(const Pending_File&) = delete;
  ~Pending_File();

  // False, with `error` set, when the bytes cannot be written.
  bool Write(const std::vector<uint8_t>& bytes, const std::string& path,
             std::string* error);
  // False, with `error` set, when the file cannot be put in place; the
  // temporary file is removed either way.
  bool Commit(std::string* error);

 private:
  std::string temporary_, path_;
};

}  // namespace orvex::render

#endif  // ORVEX_RENDER_PNG_H
