// What the Orvex call says of its stages: each event of the shared read,
// extract, place and write stages turned into the console lines and run-log
// lines its hosts read, and the benchmark's stage observer told as each
// stage ends. The stages themselves print nothing.
#ifndef ORVEX_CONTROL_CALL_LISTENER_H
#define ORVEX_CONTROL_CALL_LISTENER_H

#include <cstdint>
#include <string>
#include <vector>

#include "intake/folder_scan.h"
#include "intake/series_list.h"

namespace orvex {

class SurfaceModeler;
struct Centred_Model;

class Call_Listener {
 public:
  explicit Call_Listener(SurfaceModeler& modeler) : modeler_(modeler) {}

  // The same line on the console and in the run log.
  void Say(const std::string& line) const;

  // The folder's entries that are no slice, and the header at the probed
  // listing position (see Probed_Header), as the scan finds them.
  void Scanned(const std::vector<Folder_Entry>& scan) const;
  // What the series listing leaves out of the files loaded: slices of other
  // series, copies set aside, two images at one place.
  void Listed(const std::vector<Folder_Entry>& scan, const Series_Files& files,
              const Series_Summary* chosen) const;
  void Loaded(bool whole) const;
  // The statistics the modeler holds.
  void Measured() const;
  // The iso-value step: the automatic choice's table and row, or the
  // caller's value.
  void Chose(bool automatic, const char* row_label, int32_t set_value) const;
  void Extracted() const;
  void Placed(const Centred_Model& model) const;
  void Written(int64_t triangles) const;

 private:
  SurfaceModeler& modeler_;
};

}  // namespace orvex

#endif  // ORVEX_CONTROL_CALL_LISTENER_H
