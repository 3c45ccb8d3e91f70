/*
 * Turns the events of one modeling call into text for the console and the modeler's run log. Say
 * sends one line to both; where the two want different wording, a method writes to each itself,
 * and notices of skipped files go to stderr. The statistics and the compression flag are read from
 * the modeler, so they must be stored there before Measured and Chose run. Scanned and Chose lie
 * inside a stage; the other events also tell the stage observer that a stage has ended.
 */
#include "control/call_listener.h"

#include <cstdio>

#include "control/stage_observer.h"
#include "control/surface_modeler.h"
#include "surface/model_frame.h"

namespace orvex {
namespace {

const char* const kSeveralSeries =
    "Several series in the folder: the one with the most slices is read";

void Skip_Notice(const std::string& path) {
  std::fprintf(stderr, "Skipping file %s\n", path.c_str());
}

// The three labels carry their own separators, so "x1: ", ", y1: " and ", z1: " make one line of a
// point.
std::string Point_Line(const char* x, const char* y, const char* z,
                       const double point[3]) {
  return std::string(x) + Number_Text(point[0]) + y + Number_Text(point[1]) +
         z + Number_Text(point[2]);
}

}  // namespace

void Call_Listener::Say(const std::string& line) const {
  Console_Line(line);
  modeler_.Write_Log(line);
}

// The probe's answer is vtk-dicom's parse of the header, which the scan
// makes anyway; GDCM is handed no file here (see Check_Header). A deflated
// file, which vtk-dicom cannot parse and the series reader cannot load,
// counts as a failed read; a header read in part counts what was read.
void Call_Listener::Scanned(const std::vector<Folder_Entry>& scan) const {
  for (const Folder_Entry& entry : scan) {
    if (entry.kind != Entry_Kind::kHidden && entry.kind != Entry_Kind::kSlice) {
      Skip_Notice(entry.path);
    }
  }
  const Header_Check* header = Probed_Header(scan);
  if (header == nullptr) return;
  // A header that parsed but gave no element counts as failed too. The log's wording differs from
  // the console's, hence no Say.
  if (!header->parsed || header->elements == 0) {
    Console_Line("Failed Reading Dicom!");
    modeler_.Write_Log("Failed Reading Dicom!: 101");
  }
  if (header->has_derivation) {
    Console_Line("compression_Dicom = 1");
    modeler_.Write_Log("compression_Dicom: 121");
  }
}

void Call_Listener::Listed(const std::vector<Folder_Entry>& scan,
                           const Series_Files& files,
                           const Series_Summary* chosen) const {
  // The entries of others are indices into scan, so this must be the same scan the files were
  // listed from.
  for (std::size_t other : files.others) Skip_Notice(scan[other].path);
  if (!files.others.empty()) Say(kSeveralSeries);
  if (chosen != nullptr && !chosen->sorted.set_aside.empty()) {
    Say(Set_Aside_Line(chosen->sorted.set_aside.size()));
  }
  // This only announces the clash; nothing here stops the call.
  if (chosen != nullptr && chosen->sorted.images_at_one_place > 1) {
    const double* p = chosen->sorted.place;
    Say("Different images at one position (" + Number_Text(p[0]) + ", " +
        Number_Text(p[1]) + ", " + Number_Text(p[2]) + "): no model will be written");
  }
  Stage_Done(Stage::kListing);
}

void Call_Listener::Loaded(bool whole) const {
  if (!whole) Say("Series could not be read whole: no model will be written");
  Stage_Done(Stage::kLoad);
}

void Call_Listener::Measured() const {
  // Each text is made once, so console and log show the same digits and differ only in ": "
  // against " = ".
  const std::string max_text = std::to_string(modeler_.source_Max);
  const std::string min_text = std::to_string(modeler_.source_Min);
  const std::string avg_text = Number_Text(modeler_.source_Avg);
  const std::string sd_text = Number_Text(modeler_.source_StdDev);
  Console_Line("source_Max: " + max_text);
  Console_Line("source_Min: " + min_text);
  Console_Line("source_Avg: " + avg_text);
  Console_Line("source_StdDev: " + sd_text);
  modeler_.Write_Log("source_Max = " + max_text);
  modeler_.Write_Log("source_Min = " + min_text);
  modeler_.Write_Log("source_Avg = " + avg_text);
  modeler_.Write_Log("source_StdDev = " + sd_text);
  Stage_Done(Stage::kStatistics);
}

void Call_Listener::Chose(bool automatic, const char* row_label,
                          int32_t set_value) const {
  // The row label is used in automatic mode only and must not be null there, since Say makes a
  // string of it.
  if (automatic) {
    modeler_.Write_Log("Automatic Modeling Mode");
    Say(modeler_.compression_Dicom == 1 ? "Compression Dicom" : "Normal Dicom");
    Say(row_label);
  } else {
    Console_Line("Manually Modeling Mode");
    Console_Line("");
    modeler_.Write_Log("Manually Modeling Mode");
  }
  modeler_.Write_Log("set_value = " + std::to_string(set_value));
}

void Call_Listener::Extracted() const { Stage_Done(Stage::kExtraction); }

void Call_Listener::Placed(const Centred_Model& model) const {
  Console_Line(Point_Line("volume_x: ", ", volume_y: ", ", volume_z: ",
                          model.volume_centre));
  // Correction_Line gives null when there is nothing to tell. The point lines around it go to the
  // console alone, this one to the log as well.
  if (const char* line = Correction_Line(model.correction)) Say(line);
  Console_Line(Point_Line("x1: ", ", y1: ", ", z1: ", model.first_centre));
  Console_Line(Point_Line("rotate_x: ", ", rotate_y: ", ", rotate_z: ",
                          model.final_centre));
  Stage_Done(Stage::kTurns);
}

void Call_Listener::Written(int64_t triangles) const {
  // The write stage ends even when no triangle was written.
  Stage_Done(Stage::kStlWrite);
  if (triangles == 0) Say("No model written");
}

}  // namespace orvex
