// What a folder holds, series by series, from the slices' headers alone.
#ifndef ORVEX_INTAKE_SERIES_LIST_H
#define ORVEX_INTAKE_SERIES_LIST_H

#include <cstddef>
#include <string>
#include <vector>

#include "intake/folder_scan.h"

namespace orvex {

struct Series_Summary {
  std::string uid;
  std::vector<std::size_t> members;  // indexes into the scan, in its order
  const Slice_Fields* first = nullptr;  // the header of the first member
  bool has_number = false;
  int number = 0;
  int slices = 0;  // frames of all members
  // Between columns, between rows, and the median step of the slices along
  // their normal.
  double spacing[3] = {0, 0, 0};
  // From the slice normal to the slices' advance, signed (see orvex_series).
  double tilt_degrees = 0;
  bool uneven = false;      // a step off the median by more than 1% of it
  bool hounsfield = false;
  bool is_default = false;
};

// The series of `scan`, in the order of their first slice.
std::vector<Series_Summary> Summarize_Series(
    const std::vector<Folder_Entry>& scan);

}  // namespace orvex

#endif  // ORVEX_INTAKE_SERIES_LIST_H
