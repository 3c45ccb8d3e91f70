// Where the slices of one series lie, and what each place holds. A place
// holds one image, however many files hold copies of it; two different
// images at one place are told apart by an attribute, or the series is
// ambiguous there.
#ifndef ORVEX_INTAKE_SLICE_PLACES_H
#define ORVEX_INTAKE_SLICE_PLACES_H

#include <cstddef>
#include <string>
#include <vector>

#include "intake/folder_scan.h"

namespace orvex {

// Positions closer than this (mm, along the slice normal for a place, in
// space for a copy) are one: far below any slice spacing, far above the
// rounding of positions in real files.
inline constexpr double kSamePlaceMm = 0.01;

// The attributes that may tell apart the images of one place, in the order
// they are tried, by the name a series' part is spelled with.
struct Part_Attribute {
  const char* name;   // "acquisition", "temporal", "echo"
  const char* title;  // for a person: "acquisition number", ...
  std::string Slice_Fields::*field;
};
const std::vector<Part_Attribute>& Part_Attributes();

// One series as it is read: the whole of a Series Instance UID, or one part
// of it that an attribute sets apart.
struct Series_Part {
  std::string part;  // "" for the whole series, else e.g. "acquisition=2"
  const Part_Attribute* attribute = nullptr;  // what sets the part apart
  std::vector<std::size_t> members;    // one file per image, in scan order
  std::vector<std::size_t> set_aside;  // copies of an image a member holds
  // Two different images at one place that no attribute separates into
  // volumes: the number of images there, the place (the position of the
  // first), and the attribute that tells them apart, if one does (into
  // parts of one slice, as a bolus-tracking series repeats one slice).
  int images_at_one_place = 0;
  double place[3] = {0, 0, 0};
  const Part_Attribute* told_apart_by = nullptr;
};

// The pixels of one slice file, read when first asked for and kept while
// the object lives: a file compared with several others is read (and
// decoded) once.
class Slice_Pixels {
 public:
  explicit Slice_Pixels(const Folder_Entry& entry) : entry_(entry) {}
  const Folder_Entry& Entry() const { return entry_; }
  // The pixel data value's bytes as they lie in the file; null when they
  // cannot be read.
  const std::vector<char>* Stored();
  // The pixels as little-endian samples (a compressed file decoded by GDCM);
  // null when they cannot be had.
  const std::vector<char>* Decoded();

 private:
  const Folder_Entry& entry_;
  std::vector<char> stored_, decoded_;
  bool stored_read_ = false, stored_ok_ = false;
  bool decoded_read_ = false, decoded_ok_ = false;
};

// True when the slice files hold one image: the same pixels (decoded when
// the encodings differ), meaning the same (size, kind of values, rescale).
bool Same_Image(Slice_Pixels& a, Slice_Pixels& b);

// The series made of `files` (indexes into `scan` of the slices of one
// Series Instance UID, in scan order): one part, or the parts an attribute
// separates into volumes, in the order of their first file. Only files at a
// place that another file shares have their pixels read, on all cores.
// Files without a position or orientation, and multi-frame files, have no
// place and are members as they are.
std::vector<Series_Part> Sort_Slices(const std::vector<Folder_Entry>& scan,
                                     const std::vector<std::size_t>& files);

}  // namespace orvex

#endif  // ORVEX_INTAKE_SLICE_PLACES_H
