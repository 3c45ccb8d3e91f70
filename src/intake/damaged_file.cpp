#include "intake/intake.h"

namespace orvex {

// A damaged file stops the chosen series' model whenever it may be one of
// its slices. Where it belongs is known only from what its header names
// before it breaks off: a series decides; without one, a SOP class other
// than the series' rules it out; with neither nothing does, and a file cut
// short in its file meta group stops the model of whichever series is
// chosen. The slice positions cannot stand in for the missing names: a lost
// first or last slice leaves no gap, and a series may be unevenly spaced.
bool Damaged_File_Stops_Series(const Header_Check& damaged,
                               const Header_Check& chosen) {
  if (!damaged.series_uid.empty()) {
    return damaged.series_uid == chosen.series_uid;
  }
  return damaged.sop_class.empty() || damaged.sop_class == chosen.sop_class;
}

}  // namespace orvex
