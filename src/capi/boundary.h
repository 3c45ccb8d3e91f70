// What every function of the C interface does at its boundary: text into
// fixed fields and message buffers, and structs of the caller's size.
#ifndef ORVEX_CAPI_BOUNDARY_H
#define ORVEX_CAPI_BOUNDARY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvex::capi {

// Copies `text` into a field of `size` bytes, cut at a UTF-8 character
// boundary, always NUL-terminated (nothing when size is 0).
inline void Copy_Text(char* to, std::size_t size, const std::string& text) {
  if (size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// The caller's struct of `size` bytes (its own header's version) laid over
// the defaults. Sizes the library does not know are refused: a field it
// cannot read may be one the caller relies on.
template <typename Struct>
bool Read_Versioned(const Struct* given, Struct* into) {
  if (given->size < sizeof(uint32_t) || given->size > sizeof(Struct)) {
    return false;
  }
  std::memcpy(into, given, given->size);
  into->size = sizeof(Struct);
  return true;
}

}  // namespace orvex::capi

#endif  // ORVEX_CAPI_BOUNDARY_H
