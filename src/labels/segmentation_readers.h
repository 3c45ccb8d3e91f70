// The readers of segmentation files, by the kind of file: a table that
// each reader joins as a row.
#ifndef ORVEX_LABELS_SEGMENTATION_READERS_H
#define ORVEX_LABELS_SEGMENTATION_READERS_H

#include <cstdint>
#include <string>
#include <vector>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include "labels/label_volume.h"

namespace orvex {

struct Read_Request {
  // A side-car `VALUE NAME R G B [A]` table; its entries win over the
  // file's own names and colours. Empty: none.
  std::string label_table;
  // Files with more voxels are refused before their voxels are read (a
  // damaged header can claim any size).
  int64_t max_voxels = int64_t{1} << 31;
};

// What a reader gives: a segmentation, or (from a volume file that holds
// CT intensities) an image for the threshold path.
struct Input_Volume {
  bool labels = false;
  // Labels: the structures on their grid, placed in patient coordinates.
  Label_Volume label_volume;
  // Intensities: the voxels on the index grid (origin 0, spacing 1), in the
  // file's type or, when the file scales them, as doubles scaled;
  // `label_volume.dims` and `to_patient` hold the grid and its frame.
  vtkSmartPointer<vtkImageData> image;
  int64_t distinct_values = 0;  // besides 0, as far as they were counted
  // What the reader has to tell a person (contours it skipped, the grid it
  // filled them on), one line each.
  std::vector<std::string> notices;
};

struct Segmentation_Reader {
  const char* kind;  // for messages, e.g. "NIfTI label map"
  // Taken by the path's end (lower case; any letter case matches)...
  const char* extensions[3];
  // ... or, for DICOM files, by the SOP Class UID (null: none).
  const char* sop_class_uid;
  // One line in `error` on failure; nothing else is written.
  bool (*read)(const std::string& path, const Read_Request& request, Input_Volume* out,
               std::string* error);
};

// The reader for `path` (a file), or null when no reader takes it.
const Segmentation_Reader* Segmentation_Reader_For(const std::string& path);

// "NIfTI (.nii, .nii.gz)", for messages naming what can be read.
std::string Segmentation_Kinds();

}  // namespace orvex

#endif  // ORVEX_LABELS_SEGMENTATION_READERS_H
