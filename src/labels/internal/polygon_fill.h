// Closed planar contours filled on one plane of a voxel grid.
#ifndef ORVEX_LABELS_INTERNAL_POLYGON_FILL_H
#define ORVEX_LABELS_INTERNAL_POLYGON_FILL_H

#include <array>
#include <cstdint>
#include <vector>

#include "labels/internal/layer_packing.h"

namespace orvex::labels {

// A closed polygon in a plane's voxel coordinates: x along i, y along j, the
// centre of voxel (i, j) at (i, j). The last point joins the first.
using Polygon = std::vector<std::array<double, 2>>;

// Appends to `runs` the voxels of a `columns` x `rows` plane whose first
// voxel is `plane_start` that lie inside `polygons` by the even-odd rule:
// a voxel is inside when a ray from its centre crosses their edges an odd
// number of times, so a contour inside another is a hole, and one inside
// that an island again. A centre exactly on an edge belongs to the side
// toward +x (toward +y for an edge along x), so two contours that share an
// edge never both take a voxel. Voxels outside the plane are cut off;
// returns false when some were.
bool Fill_Even_Odd(const std::vector<Polygon>& polygons, int columns, int rows,
                   int64_t plane_start, Voxel_Runs* runs);

// True when two edges of `polygon` that are not neighbours cross at a point
// inside both. Edges that only touch, or overlap along a line (the cut of a
// keyhole contour, which joins a hole to its outline), do not count: the
// even-odd fill gives them one meaning.
bool Crosses_Itself(const Polygon& polygon);

}  // namespace orvex::labels

#endif  // ORVEX_LABELS_INTERNAL_POLYGON_FILL_H
