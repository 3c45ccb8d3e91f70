#include "labels/segmentation_readers.h"

#include <cctype>

#include <map>

#include "intake/intake.h"
#include "labels/dicom_seg.h"
#include "labels/internal/sop_classes.h"
#include "labels/label_table.h"
#include "labels/nifti_file.h"
#include "labels/rt_structures.h"

namespace orvex {
namespace {

// A side-car table's names and colours over those the file gives, by the
// structure's value (Segment Number, ROI Number).
bool Apply_Label_Table(const Read_Request& request, Label_Volume* volume,
                       std::string* error) {
  if (request.label_table.empty()) return true;
  std::vector<Label_Entry> entries;
  if (!Read_Text_Label_Table(request.label_table, &entries, error)) return false;
  std::map<int64_t, const Label_Entry*> by_value;
  for (const Label_Entry& entry : entries) by_value[entry.value] = &entry;
  for (Structure& structure : volume->structures) {
    const auto found = by_value.find(structure.value);
    if (found == by_value.end()) continue;
    if (!found->second->name.empty()) structure.name = found->second->name;
    if (found->second->has_color) {
      structure.color = found->second->color;
      structure.has_color = true;
    }
  }
  return true;
}

bool Read_Seg(const std::string& path, const Read_Request& request,
              Input_Volume* out, std::string* error) {
  Label_Volume volume;
  if (!Read_Dicom_Seg(path, &volume, error) ||
      !Apply_Label_Table(request, &volume, error)) {
    return false;
  }
  out->labels = true;
  out->label_volume = std::move(volume);
  return true;
}

// Contours that bound no area, or cross themselves, are skipped with a
// notice; the grid is the referenced series' when it lies beside the file.
bool Read_Rt(const std::string& path, const Read_Request& request,
             Input_Volume* out, std::string* error) {
  Label_Volume volume;
  std::vector<std::string> notices;
  if (!Read_Rt_Structures(path, nullptr, Rt_Options(), &volume, &notices, error) ||
      !Apply_Label_Table(request, &volume, error)) {
    return false;
  }
  out->labels = true;
  out->label_volume = std::move(volume);
  out->notices = std::move(notices);
  return true;
}

// Segmentation readers join here, one row each.
constexpr Segmentation_Reader kReaders[] = {
    {"NIfTI", {".nii", ".nii.gz", nullptr}, nullptr, &Read_Nifti},
    {"DICOM SEG", {nullptr, nullptr, nullptr}, labels::kSegClass, &Read_Seg},
    {"DICOM label-map SEG", {nullptr, nullptr, nullptr}, labels::kLabelmapSegClass, &Read_Seg},
    {"RT structure set", {nullptr, nullptr, nullptr}, labels::kRtStructClass, &Read_Rt},
};

bool Ends_With(const std::string& path, const char* tail) {
  const std::string end(tail);
  if (path.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[path.size() - end.size() + i])) != end[i]) {
      return false;
    }
  }
  return true;
}

// The SOP Class UID of a DICOM file (the file meta group's, else the data
// set's); empty when it has none. The intake's strict walk reads it: no
// parser of a dependency meets a file that is not well formed.
std::string Sop_Class_Of(const std::string& path) {
  return Check_Structure(path).sop_class;
}

}  // namespace

const Segmentation_Reader* Segmentation_Reader_For(const std::string& path) {
  for (const Segmentation_Reader& reader : kReaders) {
    for (const char* extension : reader.extensions) {
      if (extension != nullptr && Ends_With(path, extension)) return &reader;
    }
  }
  std::string sop_class;
  for (const Segmentation_Reader& reader : kReaders) {
    if (reader.sop_class_uid == nullptr) continue;
    if (sop_class.empty()) sop_class = Sop_Class_Of(path);
    if (sop_class == reader.sop_class_uid) return &reader;
  }
  return nullptr;
}

std::string Segmentation_Kinds() {
  std::string kinds;
  for (const Segmentation_Reader& reader : kReaders) {
    kinds += (kinds.empty() ? "" : ", ") + std::string(reader.kind);
    std::string ends;
    for (const char* extension : reader.extensions) {
      if (extension != nullptr) ends += (ends.empty() ? "" : ", ") + std::string(extension);
    }
    if (!ends.empty()) kinds += " (" + ends + ")";
  }
  return kinds;
}

}  // namespace orvex
