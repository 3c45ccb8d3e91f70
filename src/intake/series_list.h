// What a folder holds, series by series, from the slices' headers (and, for
// files that share a place, their pixels).
#ifndef ORVEX_INTAKE_SERIES_LIST_H
#define ORVEX_INTAKE_SERIES_LIST_H

#include <cstddef>
#include <string>
#include <vector>

#include "intake/folder_scan.h"
#include "intake/slice_places.h"

namespace orvex {

struct Series_Summary {
  std::string uid;
  // What picks this series: its UID, or for a part that an attribute sets
  // apart within its UID, "UID:part" (say "1.2.3:acquisition=2").
  std::string selector;
  Series_Part sorted;  // its files: the members read, the copies set aside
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
  bool hounsfield = false;  // every member a CT image rescaled to HU
  bool is_default = false;
  // Why a conversion would not model it although it has slices enough:
  // several image sizes, colour images, and so on. Empty for a volume.
  std::vector<std::string> not_volume;
  // How many parts its UID is separated into (1: not separated).
  int parts = 1;

  const std::vector<std::size_t>& members() const { return sorted.members; }
  // Two or more slices, and nothing that keeps them from being one volume.
  bool Volume() const { return slices >= 2 && not_volume.empty(); }
  // For a person, in one line: why it is no volume, which part of its UID it
  // is, what is set aside; empty when there is nothing to say.
  std::string Notes() const;
};

// The series of `scan`, in the order of their first slice; a UID separated
// into parts gives one entry per part.
std::vector<Series_Summary> Summarize_Series(
    const std::vector<Folder_Entry>& scan);

// The series read when none is named (see Series_Summary::is_default); null
// when `list` holds none.
const Series_Summary* Default_Series(const std::vector<Series_Summary>& list);

// The entry of `list` that `wanted` names: what picks it (a UID, or
// UID:part), or a series number, each optionally with ":part". Null when it
// names none or several, with `error` saying so and what the folder (named
// `folder` in it) holds.
const Series_Summary* Named_Series(const std::vector<Series_Summary>& list,
                                   const std::string& wanted,
                                   const std::string& folder, std::string* error);

// What loading `chosen` (null: nothing) reads of `scan`: its members' paths
// in load order, and the slices of the scan that belong to other series.
// Copies set aside are in neither.
struct Series_Files {
  std::vector<std::string> paths;
  std::vector<std::size_t> others;  // indexes into the scan
};
Series_Files Files_To_Load(const std::vector<Folder_Entry>& scan,
                           const Series_Summary* chosen);

// The line that says copies were set aside, "Duplicate slices set aside: N",
// and the note of a listing or report, "N duplicate slices set aside".
std::string Set_Aside_Line(std::size_t copies);
std::string Set_Aside_Note(std::size_t copies);

}  // namespace orvex

#endif  // ORVEX_INTAKE_SERIES_LIST_H
