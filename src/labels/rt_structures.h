// DICOM RT structure sets (RTSTRUCT) read into a Label_Volume: each ROI's
// closed planar contours filled on a voxel grid.
#ifndef ORVEX_LABELS_RT_STRUCTURES_H
#define ORVEX_LABELS_RT_STRUCTURES_H

#include <array>
#include <string>
#include <vector>

#include "labels/label_volume.h"

namespace orvex {

// A voxel grid to fill contours on, as in Label_Volume.
struct Label_Grid {
  std::array<int, 3> dims{{0, 0, 0}};
  std::array<std::array<double, 4>, 4> to_patient{};  // voxel -> LPS mm
};

struct Rt_Options {
  // A contour that bounds no area (POINT, OPEN_PLANAR, OPEN_NONPLANAR, fewer
  // than three points) or crosses itself is skipped with a notice; with
  // this set the read is refused instead, naming the ROI.
  bool refuse_bad_contours = false;
  // The in-plane spacing (mm) of a grid made from the contours themselves,
  // when the folder does not hold the series they were drawn on.
  double spacing_mm = 1.0;
};

// True when the file at `path` is an RT structure set (read from its first
// elements only).
bool Is_Rt_Structures(const std::string& path);

// Reads the structure set at `path`. Each ROI of the Structure Set ROI
// Sequence becomes one structure, in its order: `value` its ROI Number,
// `name` its ROI Name, `color` its ROI Display Color. The contours of an
// ROI that lie in one plane are combined by the even-odd rule, so a contour
// inside another is a hole; a voxel is inside when its centre is (one on an
// edge belongs to the side of larger i, or of larger j on an edge along i).
// ROIs that overlap (a target inside an organ, an organ inside the body)
// lie in different layers; an ROI without contours keeps its place with
// `voxels` 0, with a notice.
//
// The grid, in order of preference: `grid` when given; else the series the
// structure set references (RT Referenced Series) when the folder of `path`
// holds it: its slices' voxel lattice, cut to the box of the contours and
// one voxel around it; else one made from the contours: their planes (the
// smallest distance between two as the step), `options.spacing_mm` in the
// plane, the box of the contours and one voxel around it. A contour lies
// on a plane of the grid when each of its points is within a tenth of the
// step of it.
//
// Refused, with one line in `*error` (without the path): a file that is no
// structure set or is damaged, contours that cannot be placed (oblique to
// the grid's planes, between them, beyond its first or last plane, planes
// of the contours in different orientations or unevenly spaced), a bad
// contour when the options say so, a structure set without ROIs. Notices
// (skipped contours, an ROI cut off at the grid's edge, which grid was
// used) go to `*notices` when it is given. `*out` is left as it was when
// the read is refused.
bool Read_Rt_Structures(const std::string& path, const Label_Grid* grid,
                        const Rt_Options& options, Label_Volume* out,
                        std::vector<std::string>* notices, std::string* error);

// The ROIs as Read_Rt_Structures with no grid and default options gives
// them (voxel counts included, on the same grid; `layer` and `code` 0),
// without building the grid's layers, and the volume of one voxel of that
// grid (mm^3) when asked for.
bool List_Rt_Structures(const std::string& path, std::vector<Structure>* out,
                        std::vector<std::string>* notices, std::string* error,
                        double* voxel_volume_mm3 = nullptr);

}  // namespace orvex

#endif  // ORVEX_LABELS_RT_STRUCTURES_H
