// Texts copied into the fixed buffers of the C interface's structs.
#ifndef ORVEX_CONTROL_FIXED_TEXT_H
#define ORVEX_CONTROL_FIXED_TEXT_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace orvex {

// Copies `text` into a buffer of `size` bytes, NUL-terminated, cut at a
// UTF-8 character boundary when it does not fit.
inline void Copy_Text(char* to, std::size_t size, const std::string& text) {
  if (size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// The same for a message or notes, which end in an ellipsis when cut, so
// that a reader knows there was more.
inline void Copy_Message(char* to, std::size_t size, const std::string& text) {
  static const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026
  if (text.size() < size || size <= kEllipsis.size()) {
    Copy_Text(to, size, text);
    return;
  }
  Copy_Text(to, size - kEllipsis.size(), text);
  std::strcat(to, kEllipsis.c_str());
}

}  // namespace orvex

#endif  // ORVEX_CONTROL_FIXED_TEXT_H
