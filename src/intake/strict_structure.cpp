// A strict walk over the data elements of an explicit-VR little-endian file,
// for the files whose pixel data vtk-dicom hands to GDCM. GDCM reads a file
// that strays from the standard encoding through fallback parsers that end in
// assertions, which abort the host; this walk accepts only what GDCM's first
// parser reads, and so keeps such a file from it.
#include <cstdint>
#include <string>
#include <string_view>

#include "intake/intake.h"

namespace orvex {
namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFF;
constexpr int kMaxDepth = 16;  // nested sequences; real files use a few

struct Cursor {
  const unsigned char* at;
  const unsigned char* end;
  size_t Left() const { return static_cast<size_t>(end - at); }
};

uint16_t U16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

// `list`: two-letter codes, one blank apart.
bool One_Of(const unsigned char* vr, std::string_view list) {
  for (size_t i = 0; i + 1 < list.size(); i += 3) {
    if (vr[0] == list[i] && vr[1] == list[i + 1]) return true;
  }
  return false;
}

const char kLongVRs[] = "OB OD OF OL OV OW SQ SV UC UN UR UT UV";
const char kShortVRs[] =
    "AE AS AT CS DA DS DT FD FL IS LO LT PN SH SL SS ST TM UI UL US";

bool Elements(Cursor& c, bool in_item, int depth);

// Items of a sequence up to its delimiter (undefined length), or filling the
// cursor (defined length).
bool Items(Cursor& c, bool delimited, int depth) {
  if (depth > kMaxDepth) return false;
  while (c.Left() >= 8) {
    const uint16_t group = U16(c.at), element = U16(c.at + 2);
    const uint32_t length = U32(c.at + 4);
    if (group != 0xFFFE) return false;
    c.at += 8;
    if (element == 0xE0DD) return delimited && length == 0;
    if (element != 0xE000) return false;
    if (length == kUndefined) {
      if (!Elements(c, true, depth + 1)) return false;
    } else {
      if (length > c.Left()) return false;
      Cursor item{c.at, c.at + length};
      if (!Elements(item, false, depth + 1)) return false;
      c.at += length;
    }
  }
  return !delimited && c.Left() == 0;
}

// Encapsulated pixel data: items of defined length up to the delimiter.
bool Fragments(Cursor& c) {
  while (c.Left() >= 8) {
    const uint16_t group = U16(c.at), element = U16(c.at + 2);
    const uint32_t length = U32(c.at + 4);
    c.at += 8;
    if (group != 0xFFFE) return false;
    if (element == 0xE0DD) return length == 0;
    if (element != 0xE000 || length == kUndefined || length > c.Left()) {
      return false;
    }
    c.at += length;
  }
  return false;
}

// Data elements filling the cursor, or, inside an item of undefined length,
// up to the item's delimiter.
bool Elements(Cursor& c, bool in_item, int depth) {
  while (c.Left() > 0) {
    if (c.Left() < 8) return false;
    const uint16_t group = U16(c.at), element = U16(c.at + 2);
    if (group == 0xFFFE) {
      const bool end = in_item && element == 0xE00D && U32(c.at + 4) == 0;
      c.at += 8;
      return end;
    }
    const unsigned char* vr = c.at + 4;
    uint32_t length = 0;
    if (One_Of(vr, kLongVRs)) {
      if (c.Left() < 12) return false;
      length = U32(c.at + 8);
      c.at += 12;
    } else if (One_Of(vr, kShortVRs)) {
      length = U16(c.at + 6);
      c.at += 8;
    } else {
      return false;
    }
    if (length == kUndefined) {
      const bool pixel_data = group == 0x7FE0 && element == 0x0010;
      const bool ok = pixel_data ? Fragments(c)
                      : (One_Of(vr, "SQ UN")) ? Items(c, true, depth + 1)
                                              : false;
      if (!ok) return false;
    } else if (length > c.Left()) {
      return false;
    } else {
      if (vr[0] == 'S' && vr[1] == 'Q') {
        Cursor items{c.at, c.at + length};
        if (!Items(items, false, depth + 1)) return false;
      }
      c.at += length;
    }
  }
  return !in_item;
}

}  // namespace

bool Strictly_Well_Formed(const std::string& bytes) {
  if (bytes.size() < 132 || bytes.compare(128, 4, "DICM") != 0) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  Cursor c{data + 132, data + bytes.size()};
  return Elements(c, false, 0);
}

}  // namespace orvex
