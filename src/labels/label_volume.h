// A segmentation as the model stages take it, whatever file it came from (a
// NIfTI label map, a DICOM SEG, an RT structure set): named, coloured
// structures whose voxels lie in one or more label layers on one grid.
#ifndef ORVEX_LABELS_LABEL_VOLUME_H
#define ORVEX_LABELS_LABEL_VOLUME_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/large_vector.h"

namespace orvex {

// One structure: an organ, a bone, a segment, an ROI.
struct Structure {
  std::string name;  // UTF-8, as the file (or its label table) names it
  // sRGB, 0-255; `has_color` false when the file gives none (a writer then
  // picks one from a fixed palette by the structure's place in the list).
  std::array<uint8_t, 3> color{{0, 0, 0}};
  bool has_color = false;
  // What the file calls it: the label value of a label map, the Segment
  // Number of a SEG, the ROI Number of an RT structure set.
  int64_t value = 0;
  int32_t layer = 0;   // index into Label_Volume::layers
  uint16_t code = 0;   // its voxels' value in that layer, 1..65535
  int64_t voxels = 0;  // voxels of the grid it holds
};

// The grid and its layers. Voxel (i, j, k) is element i + dims[0] * (j +
// dims[1] * k) of every layer: i fastest. Value 0 is background; any other
// value is the `code` of one structure of that layer. Structures that never
// overlap share a layer; overlapping ones (SEG segments, RT ROIs inside one
// another) lie in different layers, so each still gives its own solid.
struct Label_Volume {
  std::array<int, 3> dims{{0, 0, 0}};
  // The centre of voxel (i, j, k) in DICOM patient coordinates (LPS, mm) is
  // to_patient * (i, j, k, 1): a general affine, rows x, y, z, w = (0 0 0 1).
  // A NIfTI file's RAS frame is turned into LPS when it is read, so the
  // structures of a label map made from a CT series lie where their voxels
  // lie in that series.
  std::array<std::array<double, 4>, 4> to_patient{};
  std::vector<Large_Vector<uint16_t>> layers;
  std::vector<Structure> structures;  // in the file's order

  int64_t Voxel_Count() const {
    return int64_t{dims[0]} * dims[1] * dims[2];
  }
};

}  // namespace orvex

#endif  // ORVEX_LABELS_LABEL_VOLUME_H
