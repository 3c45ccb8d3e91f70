#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <vtkDICOMReader.h>

#include "control/stage_observer.h"
#include "control/surface_modeler.h"
#include "intake/folder_scan.h"
#include "intake/intake.h"
#include "intake/series_list.h"
#include "intake/series_reader.h"

namespace orvex {
namespace {

// The listing position whose entry the compression probe reads.
constexpr size_t kProbePosition = 5;

const char* const kSeveralSeries =
    "Several series in the folder: the one with the most slices is read";

void Skip_Notice(const std::string& path) {
  std::fprintf(stderr, "Skipping file %s\n", path.c_str());
}

}  // namespace

vtkSmartPointer<vtkDICOMReader> SurfaceModeler::Read_Dicom(
    const char* dicom_Path) {
  Console_Line("");
  Console_Line("In Read_Dicom Function");
  Write_Log("In Read_Dicom Function: 54");

  const std::vector<Folder_Entry> scan = Scan_Folder(dicom_Path);
  for (size_t i = 0; i < scan.size(); ++i) {
    const Folder_Entry& entry = scan[i];
    if (entry.kind == Entry_Kind::kHidden) continue;
    if (entry.kind != Entry_Kind::kSlice) Skip_Notice(entry.path);
    if (i == kProbePosition) Probe_Compression(*this, entry.header);
  }

  // Scanner exports often hold several series (a scout, thick and thin
  // reconstructions, a summary page). Handed all of them, the reader would
  // quietly load one of its own choosing, often a small one. Copies of a
  // slice are one slice: loaded twice they would stretch the model.
  const std::vector<Series_Summary> list = Summarize_Series(scan);
  const auto chosen = std::find_if(list.begin(), list.end(),
                                   [](const Series_Summary& s) { return s.is_default; });
  const std::vector<size_t> none;
  const std::vector<size_t>& members = chosen != list.end() ? chosen->members() : none;
  std::vector<bool> copy(scan.size(), false);
  if (chosen != list.end()) {
    for (size_t c : chosen->sorted.set_aside) copy[c] = true;
  }
  std::vector<std::string> files;
  bool several = false;
  for (size_t i = 0, m = 0; i < scan.size(); ++i) {
    if (scan[i].kind != Entry_Kind::kSlice || copy[i]) continue;
    if (m < members.size() && members[m] == i) {
      files.push_back(scan[i].path);
      ++m;
    } else {
      Skip_Notice(scan[i].path);
      several = true;
    }
  }
  if (several) {
    Console_Line(kSeveralSeries);
    Write_Log(kSeveralSeries);
  }
  if (chosen != list.end() && !chosen->sorted.set_aside.empty()) {
    const std::string line = Set_Aside_Line(chosen->sorted.set_aside.size());
    Console_Line(line);
    Write_Log(line);
  }
  // Two different images at one position: which belongs to the volume is
  // not known, and both would stretch it.
  const bool ambiguous =
      chosen != list.end() && chosen->sorted.images_at_one_place > 1;
  if (ambiguous) {
    const double* p = chosen->sorted.place;
    const std::string line = "Different images at one position (" +
                             Number_Text(p[0]) + ", " + Number_Text(p[1]) + ", " +
                             Number_Text(p[2]) + "): no model will be written";
    Console_Line(line);
    Write_Log(line);
  }
  Stage_Done(Stage::kListing);

  vtkSmartPointer<vtkDICOMReader> reader = vtkSmartPointer<SeriesReader>::New();
  Load_Series(reader, files);
  // A slice cut short loads in part without complaint; the reader only
  // records the error. One cut short in its header is not loaded at all, and
  // the rest would load without it. Such a series is never turned into a
  // model.
  if (!files.empty() &&
      (reader->GetErrorCode() != 0 || Damaged_File_May_Belong(scan, members))) {
    series_Incomplete = 1;
    Console_Line("Series could not be read whole: no model will be written");
    Write_Log("Series could not be read whole: no model will be written");
  }
  if (ambiguous) series_Incomplete = 1;

  Stage_Done(Stage::kLoad);

  Measure_Statistics(*this, reader->GetOutputPort());
  Stage_Done(Stage::kStatistics);
  return reader;
}

}  // namespace orvex
