// NIfTI-1 and NIfTI-2 volumes (.nii, .nii.gz) read through libnifti: a label
// map becomes a Label_Volume, a volume of intensities an image for the
// threshold path. Both are placed in DICOM patient coordinates.
#ifndef ORVEX_LABELS_NIFTI_FILE_H
#define ORVEX_LABELS_NIFTI_FILE_H

#include <cstdint>
#include <string>

#include "labels/segmentation_readers.h"

namespace orvex {

// Whether `path` ends in .nii or .nii.gz (any letter case).
bool Is_Nifti_Path(const std::string& path);

// What the file holds. A label map: a NIFTI_INTENT_LABEL file or one with a
// label table in its header, or any file whose voxels are all whole numbers
// from 0 to 65535 with at most kMaxLabelValues distinct values besides 0 (CT
// intensities have thousands, and negative ones). Everything else is
// intensities.
inline constexpr int64_t kMaxLabelValues = 1000;

// Reads `path`. The frame is the sform when its code is set, else the qform
// when its code is set; NIfTI's RAS becomes LPS (x and y negated). False,
// with one line in `error`, for a file that cannot be read whole, has no or
// a degenerate frame, is not one 3-D volume, or whose label table cannot
// be read.
bool Read_Nifti(const std::string& path, const Read_Request& request,
                Input_Volume* out, std::string* error);

}  // namespace orvex

#endif  // ORVEX_LABELS_NIFTI_FILE_H
