// A strict walk over a file's data elements, run before any DICOM parser sees
// the file. vtk-dicom's parser stops the process on an assertion for some
// damaged undefined-length values, and GDCM, which decodes compressed pixel
// data for it, reads a file that strays from the standard encoding through
// fallback parsers that end in assertions. The walk accepts the standard
// encoding only (known VRs, lengths within the file and within their
// container, sequences, items and encapsulated pixel data properly
// delimited), so neither parser meets anything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <vtkDICOMDictionary.h>
#include <vtkDICOMTag.h>
#include <vtkDICOMVR.h>

#include "intake/intake.h"

namespace orvex {
namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFF;
constexpr int kMaxDepth = 16;  // nested sequences; real files use a few
// What is read first: every header of a native slice fits, so its pixel data
// is never read twice. A longer header, or encapsulated pixel data, has the
// whole file read.
constexpr size_t kPrefixBytes = 64 * 1024;
// Longer values are not UIDs; they are skipped, not recorded.
constexpr uint32_t kMaxRecorded = 256;

const char* const kImplicitLittle = "1.2.840.10008.1.2";
const char* const kExplicitLittle = "1.2.840.10008.1.2.1";
const char* const kExplicitBig = "1.2.840.10008.1.2.2";
// Deflated data sets stay refused: neither the walk nor vtk-dicom inflates.
const char* const kDeflated = "1.2.840.10008.1.2.1.99";

enum class Syntax { kExplicitLittle, kImplicitLittle, kExplicitBig };

// Where an element stands: the file meta group, the data set itself (whose
// pixel data and identifying values count), or inside an item.
enum class Scope { kMeta, kDataSet, kItem };

// The bytes at hand (the file's first bytes, or all of it) and what the walk
// has found. Offsets count from the start of the file; `size` is the file's.
struct Walk {
  const unsigned char* data = nullptr;
  size_t available = 0;
  size_t size = 0;
  bool native = true;  // pixel data that vtk-dicom reads itself
  bool need_more = false;  // a byte past `available` was wanted
  std::string media_sop_class;
  File_Structure found;

  // Bytes [at, at + n), or null when the file (or, noting it, the part at
  // hand) ends first.
  const unsigned char* Bytes(size_t at, size_t n) {
    if (n > size || at > size - n) return nullptr;
    if (at + n > available) {
      need_more = true;
      return nullptr;
    }
    return data + at;
  }
};

struct Cursor {
  size_t at;
  size_t end;
  size_t Left() const { return end - at; }
};

uint16_t U16(const unsigned char* p, bool big) {
  return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
}
uint32_t U32(const unsigned char* p, bool big) {
  return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                   uint32_t(p[2]) << 8 | uint32_t(p[3])
             : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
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

bool Known_VR(const unsigned char* vr) {
  return One_Of(vr, kLongVRs) || One_Of(vr, kShortVRs);
}

// A value as the parsers give it: without the padding of its last byte.
std::string Text(const unsigned char* p, uint32_t length) {
  std::string text(reinterpret_cast<const char*>(p), length);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// An implicit-VR element is a sequence when the public dictionary says so.
bool Dictionary_Sequence(uint16_t group, uint16_t element) {
  const vtkDICOMDictEntry entry =
      vtkDICOMDictionary::FindDictEntry(vtkDICOMTag(group, element));
  return entry.IsValid() && entry.GetVR() == vtkDICOMVR::SQ;
}

bool Elements(Walk& w, Cursor& c, Syntax syntax, Scope scope, bool delimited,
              int depth);

// Items of a sequence up to its delimiter (undefined length), or filling the
// cursor (defined length).
bool Items(Walk& w, Cursor& c, Syntax syntax, bool delimited, int depth) {
  if (depth > kMaxDepth) return false;
  const bool big = syntax == Syntax::kExplicitBig;
  while (c.Left() >= 8) {
    const unsigned char* p = w.Bytes(c.at, 8);
    if (p == nullptr) return false;
    const uint16_t group = U16(p, big), element = U16(p + 2, big);
    const uint32_t length = U32(p + 4, big);
    if (group != 0xFFFE) return false;
    c.at += 8;
    if (element == 0xE0DD) return delimited && length == 0;
    if (element != 0xE000) return false;
    if (length == kUndefined) {
      Cursor item{c.at, c.end};
      if (!Elements(w, item, syntax, Scope::kItem, true, depth + 1)) {
        return false;
      }
      c.at = item.at;
    } else {
      if (length > c.Left()) return false;
      Cursor item{c.at, c.at + length};
      if (!Elements(w, item, syntax, Scope::kItem, false, depth + 1)) {
        return false;
      }
      c.at += length;
    }
  }
  return !delimited && c.Left() == 0;
}

// Encapsulated pixel data: items of defined length up to the delimiter.
bool Fragments(Walk& w, Cursor& c) {
  while (c.Left() >= 8) {
    const unsigned char* p = w.Bytes(c.at, 8);
    if (p == nullptr) return false;
    const uint16_t group = U16(p, false), element = U16(p + 2, false);
    const uint32_t length = U32(p + 4, false);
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

// A defined-length value that holds implicit-VR little-endian items: one
// of a sequence in an implicit-VR data set, or a sequence stored as UN.
bool Starts_With_Item(Walk& w, const Cursor& value) {
  if (value.Left() < 8) return false;
  const unsigned char* p = w.Bytes(value.at, 4);
  return p != nullptr && U16(p, false) == 0xFFFE && U16(p + 2, false) == 0xE000;
}

// Records what the scan asks of a file: its series, its SOP class and the
// probe's attribute, as far as the walk gets.
void Record(Walk& w, Scope scope, uint16_t group, uint16_t element,
            const Cursor& value) {
  if (scope == Scope::kItem) return;
  ++w.found.elements;
  const uint32_t tag = uint32_t(group) << 16 | element;
  if (tag == 0x00082111) w.found.has_derivation = true;
  std::string* text = tag == 0x00020002   ? &w.media_sop_class
                      : tag == 0x00020010 ? &w.found.transfer_syntax
                      : tag == 0x00080016 ? &w.found.sop_class
                      : tag == 0x0020000E ? &w.found.series_uid
                                          : nullptr;
  if (text == nullptr || value.Left() > kMaxRecorded) return;
  const auto length = static_cast<uint32_t>(value.Left());
  if (const unsigned char* p = w.Bytes(value.at, length)) *text = Text(p, length);
}

// Data elements filling the cursor, or, inside an item of undefined length,
// up to the item's delimiter. In the data set, the walk of a native file
// ends at its pixel data, where vtk-dicom's parser stops too.
bool Elements(Walk& w, Cursor& c, Syntax syntax, Scope scope, bool delimited,
              int depth) {
  const bool big = syntax == Syntax::kExplicitBig;
  const bool explicit_vr = syntax != Syntax::kImplicitLittle;
  while (c.Left() > 0) {
    const unsigned char* p = w.Bytes(c.at, 8);
    if (p == nullptr) return false;
    const uint16_t group = U16(p, big), element = U16(p + 2, big);
    // Command (0000) and illegal (0001) groups have no place in a file.
    if (group < 0x0002) return false;
    if (group == 0xFFFE) {
      const bool end = delimited && element == 0xE00D && U32(p + 4, big) == 0;
      c.at += 8;
      return end;
    }
    const unsigned char* vr = p + 4;
    uint32_t length = 0;
    if (!explicit_vr) {
      length = U32(p + 4, false);
      c.at += 8;
    } else if (One_Of(vr, kLongVRs)) {
      const unsigned char* q = w.Bytes(c.at, 12);
      if (q == nullptr) return false;
      length = U32(q + 8, big);
      c.at += 12;
    } else if (One_Of(vr, kShortVRs)) {
      length = U16(p + 6, big);
      c.at += 8;
    } else {
      return false;
    }
    const bool pixel_data = group == 0x7FE0 && element == 0x0010;
    const bool sq = explicit_vr && vr[0] == 'S' && vr[1] == 'Q';
    const bool un = explicit_vr && vr[0] == 'U' && vr[1] == 'N';
    if (length == kUndefined) {
      bool ok = false;
      if (pixel_data) {
        ok = !w.native && Fragments(w, c);
      } else if (sq) {
        ok = Items(w, c, syntax, true, depth + 1);
      } else if (un || !explicit_vr) {
        ok = Items(w, c, Syntax::kImplicitLittle, true, depth + 1);
      }
      if (!ok) return false;
      if (scope != Scope::kItem) ++w.found.elements;
      continue;
    }
    if (length > c.Left()) return false;
    Cursor value{c.at, c.at + length};
    if (pixel_data && scope == Scope::kDataSet && w.native) {
      ++w.found.elements;
      c.at = c.end;
      return true;
    }
    if (sq) {
      if (!Items(w, value, syntax, false, depth + 1)) return false;
    } else if ((un || !explicit_vr) &&
               (Starts_With_Item(w, value) ||
                (!explicit_vr && length > 0 &&
                 Dictionary_Sequence(group, element)))) {
      if (!Items(w, value, Syntax::kImplicitLittle, false, depth + 1)) {
        return false;
      }
    } else if (w.need_more) {
      return false;
    } else {
      Record(w, scope, group, element, value);
      if (w.need_more) return false;
      c.at += length;
      continue;
    }
    if (scope != Scope::kItem) ++w.found.elements;
    c.at += length;
  }
  return !delimited;
}

// The file meta group: explicit-VR little-endian elements of group 0002,
// whose group length, when given, must be their length.
bool Meta_Group(Walk& w, Cursor& c) {
  size_t group_start = 0;
  uint32_t group_length = 0;
  bool has_length = false;
  while (c.Left() >= 2) {
    const unsigned char* p = w.Bytes(c.at, 2);
    if (p == nullptr || U16(p, false) != 0x0002) break;
    const size_t start = c.at;
    Cursor one{c.at, c.end};
    // One element: walk a cursor that ends where the element's value does.
    const unsigned char* h = w.Bytes(c.at, 8);
    if (h == nullptr) return false;
    const bool long_vr = One_Of(h + 4, kLongVRs);
    const unsigned char* q = w.Bytes(c.at, long_vr ? 12 : 8);
    if (q == nullptr) return false;
    const uint32_t length = long_vr ? U32(q + 8, false) : U16(q + 6, false);
    const size_t header = long_vr ? 12 : 8;
    if (length == kUndefined || header > c.Left() ||
        length > c.Left() - header) {
      return false;
    }
    one.end = c.at + header + length;
    if (!Elements(w, one, Syntax::kExplicitLittle, Scope::kMeta, false, 0)) {
      return false;
    }
    if (U16(h + 2, false) == 0x0000 && length == 4) {
      const unsigned char* v = w.Bytes(start + header, 4);
      if (v == nullptr) return false;
      has_length = true;
      group_length = U32(v, false);
      group_start = one.end;
    }
    c.at = one.end;
  }
  return !has_length || c.at - group_start == group_length;
}

Syntax Data_Set_Syntax(Walk& w, const Cursor& c) {
  const std::string& syntax = w.found.transfer_syntax;
  if (syntax == kImplicitLittle) return Syntax::kImplicitLittle;
  if (syntax == kExplicitBig) return Syntax::kExplicitBig;
  if (!syntax.empty()) return Syntax::kExplicitLittle;
  // No transfer syntax given: the first element says whether VRs are
  // written, as the parsers guess it.
  const unsigned char* p = c.Left() >= 8 ? w.Bytes(c.at, 8) : nullptr;
  return p != nullptr && Known_VR(p + 4) ? Syntax::kExplicitLittle
                                         : Syntax::kImplicitLittle;
}

bool Walk_File(Walk& w) {
  Cursor c{0, w.size};
  const unsigned char* magic = w.Bytes(128, 4);
  if (w.need_more) return false;
  if (magic != nullptr && std::string_view(reinterpret_cast<const char*>(magic),
                                           4) == "DICM") {
    c.at = 132;
  }
  if (!Meta_Group(w, c)) return false;
  const std::string& syntax = w.found.transfer_syntax;
  if (syntax == kDeflated) return false;
  w.native = syntax.empty() || syntax == kImplicitLittle ||
             syntax == kExplicitLittle || syntax == kExplicitBig;
  const Syntax data_set = Data_Set_Syntax(w, c);
  if (w.need_more) return false;
  return Elements(w, c, data_set, Scope::kDataSet, false, 0);
}

}  // namespace

File_Structure Walk_Structure(std::string_view bytes, size_t file_size) {
  Walk w;
  w.data = reinterpret_cast<const unsigned char*>(bytes.data());
  w.available = bytes.size();
  w.size = file_size;
  w.found.well_formed = Walk_File(w);
  w.found.complete = !w.need_more;
  // The file meta group's class first, as the scan takes it from vtk-dicom.
  if (!w.media_sop_class.empty()) w.found.sop_class = w.media_sop_class;
  return w.found;
}

bool Strictly_Well_Formed(const std::string& bytes) {
  return Walk_Structure(bytes, bytes.size()).well_formed;
}

File_Structure Check_Structure(const std::string& path) {
  File_Structure none;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return none;
  struct stat st {};
  std::string bytes;
  File_Structure found = none;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<size_t>(st.st_size);
    for (size_t want = std::min(size, kPrefixBytes);;) {
      bytes.resize(want);
      size_t done = 0;
      while (done < want) {
        const ssize_t n = ::pread(fd, bytes.data() + done, want - done,
                                  static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done < want) break;  // the file shrank or cannot be read
      found = Walk_Structure(bytes, size);
      if (found.complete || want == size) break;
      want = size;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace orvex
