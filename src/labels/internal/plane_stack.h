// A stack of image planes (a SEG's frames, a CT series' slices, the planes
// of a structure set's contours) turned into a voxel grid: which plane each
// position is, the step between planes, and the grid's placement.
#ifndef ORVEX_LABELS_INTERNAL_PLANE_STACK_H
#define ORVEX_LABELS_INTERNAL_PLANE_STACK_H

#include <array>
#include <string>
#include <vector>

namespace orvex::labels {

using Affine = std::array<std::array<double, 4>, 4>;
using Vec3 = std::array<double, 3>;

// The planes along their normal. Positions closer than `same_plane_mm` are
// one plane. The step is the smallest distance between planes, or
// `spacing_hint` (Spacing Between Slices, 0 when none) when that distance is
// a whole multiple of it; a single plane takes the hint as its step. A plane
// more than `tolerance` steps off its place on the step is refused, so are
// uneven steps. Planes left out between others are empty planes of the
// grid: frames a SEG leaves out where a segment is empty, CT slices missing
// from a folder.
struct Plane_Steps {
  double first = 0;  // where plane 0 lies along the normal, mm
  double step = 0;   // mm
  int planes = 0;
  std::vector<int> index;  // each position's plane
};
bool Index_Planes(const std::vector<double>& along, double same_plane_mm,
                  double spacing_hint, double tolerance, Plane_Steps* steps,
                  std::string* error);

// A grid of image planes: columns run along `orientation`'s first direction
// with `pixel_spacing[1]` between them, rows along its second with
// `pixel_spacing[0]` (DICOM's order: between rows, then between columns),
// and planes from the lowest along the normal up, each at its position. The
// planes' advance need not be along the normal (gantry tilt), but every
// position must lie on one line through the first and last plane.
struct Plane_Stack {
  Affine to_patient{};  // voxel (i, j, k) -> LPS mm
  int planes = 0;
  std::vector<int> index;  // each position's plane
};
bool Stack_Planes(const std::array<double, 6>& orientation,
                  const std::array<double, 2>& pixel_spacing,
                  const std::vector<Vec3>& positions, double spacing_hint,
                  Plane_Stack* stack, std::string* error);

// The unit row and column directions and their normal from an Image
// Orientation (Patient); false when they are not two perpendicular
// directions.
bool Orientation_Axes(const std::array<double, 6>& orientation, Vec3* row,
                      Vec3* column, Vec3* normal);

// The volume of one voxel of a placement, mm^3.
double Voxel_Volume(const Affine& to_patient);

// The inverse of a placement (patient -> voxel); false when it is singular.
bool Invert_Affine(const Affine& affine, Affine* inverse);

}  // namespace orvex::labels

#endif  // ORVEX_LABELS_INTERNAL_PLANE_STACK_H
