// DICOM Segmentation files (SEG) read into a Label_Volume: binary and
// fractional segmentations (Segmentation Storage) and label-map ones
// (Labelmap Segmentation Storage), on the grid of their own frames.
#ifndef ORVEX_LABELS_DICOM_SEG_H
#define ORVEX_LABELS_DICOM_SEG_H

#include <string>
#include <vector>

#include "labels/label_volume.h"

namespace orvex {

// True when the file at `path` is a DICOM SEG of either SOP class (read from
// its first elements only).
bool Is_Dicom_Seg(const std::string& path);

// Reads the SEG at `path`. Each segment becomes one structure: `value` its
// Segment Number, `name` its Segment Label, `color` its Recommended Display
// CIELab Value in sRGB (no colour when it has none), in the order of the
// Segment Sequence. A voxel belongs to a segment where its binary frame
// holds 1, where its fractional frame holds at least half of the Maximum
// Fractional Value, or where a label-map frame holds the segment's number.
// Segments that overlap lie in different layers; a segment with no voxels
// keeps its place with `voxels` 0.
//
// The grid is that of the frames, placed by their functional groups (Plane
// Position, Plane Orientation, Pixel Measures; no other series is needed):
// i along a frame's rows, j down its columns, k along the planes' normal
// from the lowest plane up. A plane where a segment has no frame is empty
// for it; planes that no frame holds lie between others on the same step.
// Refused, with one line in `*error` (without the path): a file that is no
// SEG or is damaged, frames in different orientations or pixel spacings,
// planes that are unevenly spaced or do not line up, a frame that names no
// segment of the file or a second one of a segment at the same plane,
// pixel data shorter than the frames or compressed in a way other than RLE.
// `*out` is left as it was then.
bool Read_Dicom_Seg(const std::string& path, Label_Volume* out,
                    std::string* error);

// The SEG's segments as Read_Dicom_Seg gives them (their voxel counts
// included, counted in the frames; `layer` and `code` 0), without building
// the grid's layers, and the volume of one voxel (mm^3) when asked for.
// Refuses what Read_Dicom_Seg refuses.
bool List_Dicom_Seg(const std::string& path, std::vector<Structure>* out,
                    std::string* error, double* voxel_volume_mm3 = nullptr);

}  // namespace orvex

#endif  // ORVEX_LABELS_DICOM_SEG_H
