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
  // The image as the data set describes it: what a decoder's output must
  // fit, since GDCM sizes its buffer by these and its codecs write what the
  // codestream says.
  uint16_t rows = 0, columns = 0, samples = 0, bits_allocated = 0;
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

// The codestream headers of compressed pixel data. A codestream that
// describes another image than the data set's makes GDCM's decoders write
// past the buffer it sized by the data set (a JPEG 2000 stream one byte
// wider, found by fuzzing, corrupts the heap), so each codestream that
// starts in a fragment must describe exactly that image: its rows, columns
// and components, and samples no wider than the bits allocated.
enum class Codec { kNone, kJpeg, kJpeg2000, kRle };

Codec Codec_Of(const std::string& syntax) {
  struct Row {
    const char* syntax;
    Codec codec;
  };
  static const Row kRows[] = {
      {"1.2.840.10008.1.2.4.50", Codec::kJpeg},
      {"1.2.840.10008.1.2.4.51", Codec::kJpeg},
      {"1.2.840.10008.1.2.4.53", Codec::kJpeg},
      {"1.2.840.10008.1.2.4.55", Codec::kJpeg},
      {"1.2.840.10008.1.2.4.57", Codec::kJpeg},
      {"1.2.840.10008.1.2.4.70", Codec::kJpeg},
      {"1.2.840.10008.1.2.4.80", Codec::kJpeg},  // JPEG-LS: the same markers
      {"1.2.840.10008.1.2.4.81", Codec::kJpeg},
      {"1.2.840.10008.1.2.4.90", Codec::kJpeg2000},
      {"1.2.840.10008.1.2.4.91", Codec::kJpeg2000},
      {"1.2.840.10008.1.2.4.92", Codec::kJpeg2000},
      {"1.2.840.10008.1.2.4.93", Codec::kJpeg2000},
      {"1.2.840.10008.1.2.5", Codec::kRle},
  };
  for (const Row& row : kRows) {
    if (syntax == row.syntax) return row.codec;
  }
  return Codec::kNone;
}

uint32_t Be32(const unsigned char* p) { return U32(p, true); }

bool Fits(const Walk& w, uint32_t rows, uint32_t columns, uint32_t samples,
          uint32_t precision) {
  return rows == w.rows && columns == w.columns && samples == w.samples &&
         precision >= 1 && precision <= w.bits_allocated;
}

// JPEG and JPEG-LS: markers from SOI to the first start of frame.
bool Jpeg_Frame_Fits(const Walk& w, const unsigned char* p, size_t n) {
  size_t at = 2;  // after SOI
  while (at + 4 <= n) {
    if (p[at] != 0xFF) return false;
    const unsigned char marker = p[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
    if (length < 2 || at + 2 + length > n) return false;
    const bool frame = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                        marker != 0xC8 && marker != 0xCC) ||
                       marker == 0xF7;  // JPEG-LS
    if (frame) {
      if (length < 8) return false;
      const unsigned char* f = p + at + 4;
      return Fits(w, uint32_t(f[1]) << 8 | f[2], uint32_t(f[3]) << 8 | f[4],
                  f[5], f[0]);
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // scan before frame
    at += 2 + length;
  }
  return false;
}

// JPEG 2000: the image and tile size marker right after the start.
bool Jpeg2000_Frame_Fits(const Walk& w, const unsigned char* p, size_t n) {
  // From its length field on: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, the
  // four tile fields, Csiz, then Ssiz, XRsiz, YRsiz per component.
  if (n < 4 + 38 || p[0] != 0xFF || p[1] != 0x4F || p[2] != 0xFF ||
      p[3] != 0x51) {
    return false;
  }
  const unsigned char* siz = p + 4;
  const size_t length = size_t(siz[0]) << 8 | siz[1];
  const uint32_t components = uint32_t(siz[36]) << 8 | siz[37];
  if (length != 38 + 3 * size_t{components} || 4 + length > n) return false;
  const uint32_t width = Be32(siz + 4), height = Be32(siz + 8);
  const uint32_t x0 = Be32(siz + 12), y0 = Be32(siz + 16);
  if (x0 >= width || y0 >= height) return false;
  uint32_t precision = 0;
  for (uint32_t i = 0; i < components; ++i) {
    const unsigned char* c = siz + 38 + 3 * i;
    if (c[1] != 1 || c[2] != 1) return false;  // subsampled component
    const uint32_t bits = (c[0] & 0x7F) + 1u;
    if (i > 0 && bits != precision) return false;
    precision = bits;
  }
  return Fits(w, height - y0, width - x0, components, precision);
}

// RLE: a segment per byte of a sample, at ascending offsets in the fragment.
bool Rle_Frame_Fits(const Walk& w, const unsigned char* p, size_t n) {
  const uint32_t segments = U32(p, false);
  if (w.bits_allocated % 8 != 0 || w.rows == 0 || w.columns == 0 ||
      segments != uint32_t{w.samples} * (w.bits_allocated / 8u) ||
      segments < 1 || segments > 15) {
    return false;
  }
  uint32_t previous = 63;
  for (uint32_t i = 0; i < segments; ++i) {
    const uint32_t offset = U32(p + 4 + 4 * i, false);
    if (offset <= previous || offset >= n) return false;
    previous = offset;
  }
  return true;
}

// A fragment that starts a codestream must describe the data set's image;
// other fragments continue one.
bool Fragment_Fits(Walk& w, Codec codec, size_t at, size_t length,
                   bool* started) {
  if (codec == Codec::kNone || length < 4) return true;
  const unsigned char* p = w.Bytes(at, length);
  if (p == nullptr) return false;
  bool fits = true;
  if (codec == Codec::kRle) {
    if (*started) return true;  // one fragment per frame, checked first
    fits = length >= 64 && Rle_Frame_Fits(w, p, length);
  } else if (codec == Codec::kJpeg && p[0] == 0xFF && p[1] == 0xD8) {
    fits = Jpeg_Frame_Fits(w, p, length);
  } else if (codec == Codec::kJpeg2000 && p[0] == 0xFF && p[1] == 0x4F) {
    fits = Jpeg2000_Frame_Fits(w, p, length);
  } else if (codec == Codec::kJpeg2000 && length >= 12 &&
             std::string_view(reinterpret_cast<const char*>(p), 12) ==
                 std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)) {
    // A JP2 file rather than a bare codestream: the codestream is the
    // contents of its "jp2c" box.
    const std::string_view bytes(reinterpret_cast<const char*>(p), length);
    const size_t box = bytes.find("jp2c");
    fits = box != std::string_view::npos &&
           Jpeg2000_Frame_Fits(w, p + box + 4, length - box - 4);
  } else {
    return *started;  // a continuation, or no codestream at all
  }
  *started = true;
  return fits;
}

// Encapsulated pixel data: items of defined length up to the delimiter; the
// first is the offset table, the others hold the codestreams.
bool Fragments(Walk& w, Cursor& c, bool image) {
  const Codec codec =
      image ? Codec_Of(w.found.transfer_syntax) : Codec::kNone;
  bool offset_table = true, started = false;
  while (c.Left() >= 8) {
    const unsigned char* p = w.Bytes(c.at, 8);
    if (p == nullptr) return false;
    const uint16_t group = U16(p, false), element = U16(p + 2, false);
    const uint32_t length = U32(p + 4, false);
    c.at += 8;
    if (group != 0xFFFE) return false;
    if (element == 0xE0DD) {
      return length == 0 && (started || codec == Codec::kNone);
    }
    if (element != 0xE000 || length == kUndefined || length > c.Left()) {
      return false;
    }
    if (!offset_table && !Fragment_Fits(w, codec, c.at, length, &started)) {
      return false;
    }
    offset_table = false;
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
  uint16_t* number = tag == 0x00280002   ? &w.samples
                     : tag == 0x00280010 ? &w.rows
                     : tag == 0x00280011 ? &w.columns
                     : tag == 0x00280100 ? &w.bits_allocated
                                         : nullptr;
  if (number != nullptr && value.Left() == 2) {
    // Compressed data sets, the only ones whose numbers are asked, are
    // little endian.
    if (const unsigned char* p = w.Bytes(value.at, 2)) *number = U16(p, false);
  }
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
        const size_t start = c.at;
        ok = !w.native && Fragments(w, c, scope == Scope::kDataSet);
        if (ok && scope == Scope::kDataSet) {
          w.found.pixel_offset = start;
          w.found.pixel_length = c.at - start;
        }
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
      w.found.pixel_offset = value.at;
      w.found.pixel_length = length;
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
    w.found.dicom_magic = true;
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
