/*
 * Turns an RT structure set into runs of filled voxels per ROI, from which Read_Rt_Structures
 * packs a Label_Volume and List_Rt_Structures takes counts. Both go through Read_Contours, which
 * parses the file, settles the grid, places the contours, trims a series grid and fills plane by
 * plane. The steps share the Contour records: parsing stores patient points, placing adds grid
 * coordinates and a plane, and a fault set in either step keeps the contour from being filled.
 * Structures, masks and a contour's `roi` follow one order, so index r means the same ROI
 * throughout.
 */
#include "labels/rt_structures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <utility>

#include "intake/folder_scan.h"
#include "intake/intake.h"
#include "labels/internal/dicom_file.h"
#include "labels/internal/layer_packing.h"
#include "labels/internal/plane_stack.h"
#include "labels/internal/polygon_fill.h"

namespace orvex {
namespace {

using labels::Affine;
using labels::Vec3;

// As for a SEG: 4 GiB a layer.
constexpr int64_t kMaxVoxels = int64_t{1} << 31;
// A contour's points within this share of the step of a plane lie on it.
constexpr double kOnPlane = 0.1;
// Planes of contours made without a series closer than this are one.
constexpr double kSamePlaneMm = 0.05;
// A contour point this many voxels off the grid in its plane is refused.
constexpr double kFarOff = 1e9;

// A contour is filled when it is still kNone at the end. kNoArea is set while parsing and
// kCrossing while placing, because the crossing test needs grid coordinates; code that runs
// between the two, such as Contour_Grid, still sees a crossing contour as kNone.
enum class Fault { kNone, kNoArea, kCrossing };

struct Fault_Row {
  Fault fault;
  const char* skipped;  // the notice: "N contours skipped, which ..."
  const char* refused;  // the refusal: "a contour ..."
};
// Read_Contours finds the wording for a faulty contour here. A Fault value without a row would be
// dropped with neither notice nor refusal, so a new one needs its own row. The order of the rows
// is also the order of an ROI's notices.
constexpr Fault_Row kFaults[] = {
    {Fault::kNoArea,
     "bound no area (POINT, OPEN_PLANAR or OPEN_NONPLANAR, or fewer than "
     "three points)",
     "bounds no area (POINT, OPEN_PLANAR or OPEN_NONPLANAR, or fewer than "
     "three points)"},
    {Fault::kCrossing, "cross themselves", "crosses itself"},
};

// One contour through its stages. `points` stay in patient mm and serve the messages even after
// `polygon` has been moved away to be filled.
struct Contour {
  int roi = 0;  // index into the structures
  std::vector<Vec3> points;
  Fault fault = Fault::kNone;
  // In grid coordinates once placed: (i, j) of each point, and the plane.
  labels::Polygon polygon;
  // Counted from the first plane of the current grid: Cut_To_Contours lowers it, together with
  // `polygon`, when it drops planes in front.
  int plane = 0;
};

// `contours` holds the contours of all ROIs mixed in file order, linked to `structures` by index,
// so `structures` must not be reordered while the contours are in use.
struct Structure_Set {
  std::vector<Structure> structures;
  std::vector<Contour> contours;
  std::vector<std::string> series_uids;  // referenced, in the file's order
};

std::string Roi_Name(const Structure& roi) {
  return "ROI " + std::to_string(roi.value) + " '" + roi.name + "'";
}

std::string Point_Text(const Vec3& p) {
  // A huge coordinate printed with %.2f can need hundreds of characters; snprintf cuts it to the
  // buffer.
  char text[96];
  std::snprintf(text, sizeof text, "(%.2f, %.2f, %.2f) mm", p[0], p[1], p[2]);
  return text;
}

// Multiplies by the top three rows of the affine and adds the translation in column 3; the bottom
// row is taken to be 0 0 0 1 and is not read.
Vec3 Apply(const Affine& m, const Vec3& p) {
  Vec3 r;
  for (int a = 0; a < 3; ++a) {
    r[a] = m[a][0] * p[0] + m[a][1] * p[1] + m[a][2] * p[2] + m[a][3];
  }
  return r;
}

double Dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The points of a contour without repeats: a point equal to the one before
// it, and a last point equal to the first (some writers close the ring).
std::vector<Vec3> Without_Repeats(const std::vector<double>& data) {
  // Points are compared exactly, without a tolerance. A, A, B, C, A becomes A, B, C, while A, B, A
  // becomes A, B and so counts as bounding no area.
  std::vector<Vec3> points;
  for (std::size_t i = 0; i + 2 < data.size(); i += 3) {
    const Vec3 p{data[i], data[i + 1], data[i + 2]};
    if (points.empty() || p != points.back()) points.push_back(p);
  }
  // The size test keeps a contour of one repeated point at one point; without it the last point,
  // equal to itself, would be removed too.
  while (points.size() > 1 && points.back() == points.front()) {
    points.pop_back();
  }
  return points;
}

bool Read_Structure_Set(DcmDataset& dataset, Structure_Set* set,
                        std::string* error) {
  // ROI Number to index in `structures`. Contours refer to their ROI by number, and the two
  // sequences need not run in the same order.
  std::map<int64_t, int> index_of;
  for (DcmItem* item :
       labels::Items(dataset, DCM_StructureSetROISequence)) {
    Structure roi;
    if (!labels::Get_Integer(*item, DCM_ROINumber, &roi.value)) {
      *error = "an ROI of the Structure Set ROI Sequence has no ROI Number";
      return false;
    }
    // The index is taken before the push_back below, so the current size is the place this ROI
    // will get. emplace leaves an existing key alone and reports it, which is how a duplicate
    // number is caught.
    if (!index_of.emplace(roi.value, static_cast<int>(set->structures.size()))
             .second) {
      *error = "ROI Number " + std::to_string(roi.value) +
               " is given to two ROIs";
      return false;
    }
    if (!labels::Get_Text(*item, DCM_ROIName, &roi.name)) {
      // A missing name is no reason to refuse the file: ROI 7 becomes "roi-7".
      roi.name = "roi-" + std::to_string(roi.value);
    }
    set->structures.push_back(std::move(roi));
  }
  if (set->structures.empty()) {
    *error = "the structure set holds no ROIs (no Structure Set ROI Sequence)";
    return false;
  }

  std::vector<int64_t> color;
  std::vector<double> data;
  for (DcmItem* item : labels::Items(dataset, DCM_ROIContourSequence)) {
    int64_t number = 0;
    // This check has to come before index_of[number] below, which would otherwise insert an
    // unknown number with index 0 and hand its contours to the first ROI.
    if (!labels::Get_Integer(*item, DCM_ReferencedROINumber, &number) ||
        index_of.count(number) == 0) {
      *error = "an item of the ROI Contour Sequence names no ROI of the "
               "Structure Set ROI Sequence";
      return false;
    }
    const int roi = index_of[number];
    Structure& structure = set->structures[roi];
    // A colour that is absent or has not exactly three components leaves has_color as it was, and
    // the read goes on.
    if (labels::Get_Integers(*item, DCM_ROIDisplayColor, &color) &&
        color.size() == 3) {
      for (int c = 0; c < 3; ++c) {
        // Clamped before narrowing, since a plain cast would wrap: 300 becomes 255 here instead of
        // 44.
        structure.color[c] =
            static_cast<uint8_t>(std::clamp<int64_t>(color[c], 0, 255));
      }
      structure.has_color = true;
    }
    for (DcmItem* contour_item : labels::Items(*item, DCM_ContourSequence)) {
      Contour contour;
      contour.roi = roi;
      std::string type;
      // The result is not checked: a contour without a type leaves `type` empty, which fails the
      // CLOSED_PLANAR test below and marks it kNoArea.
      labels::Get_Text(*contour_item, DCM_ContourGeometricType, &type);
      // Damaged coordinates refuse the whole file, unlike a contour without area, which is kept
      // with a fault. Seven numbers, for example, are two points and a stray value. Finite values
      // also matter to the later minimum, maximum and rounding steps.
      if (!labels::Get_Numbers(*contour_item, DCM_ContourData, &data) ||
          data.size() % 3 != 0 ||
          !std::all_of(data.begin(), data.end(),
                       [](double v) { return std::isfinite(v); })) {
        *error = Roi_Name(structure) + ": a contour's Contour Data is not a "
                 "list of points";
        return false;
      }
      contour.points = Without_Repeats(data);
      // Counted after the repeats are gone, so a triangle written with its first point again at
      // the end passes with three points.
      if (type != "CLOSED_PLANAR" || contour.points.size() < 3) {
        contour.fault = Fault::kNoArea;
      }
      set->contours.push_back(std::move(contour));
    }
  }

  std::string uid;
  for (DcmItem* frame :
       labels::Items(dataset, DCM_ReferencedFrameOfReferenceSequence)) {
    for (DcmItem* study : labels::Items(*frame, DCM_RTReferencedStudySequence)) {
      for (DcmItem* series :
           labels::Items(*study, DCM_RTReferencedSeriesSequence)) {
        if (labels::Get_Text(*series, DCM_SeriesInstanceUID, &uid)) {
          set->series_uids.push_back(uid);
        }
      }
    }
  }
  return true;
}

// The grid of the referenced series when the folder holds it, with a line
// naming it; false (and the reason in `*why`, empty when the folder does not
// hold it) when there is none to use.
bool Series_Grid(const std::string& folder,
                 const std::vector<std::string>& uids, Label_Grid* grid,
                 std::string* named, std::string* why) {
  // Nothing is referenced, so the folder is not scanned. `*why` stays empty, and the caller then
  // reports the series as not beside the file.
  if (uids.empty()) return false;
  const std::vector<Folder_Entry> scan = Scan_Folder(folder);
  for (const std::string& uid : uids) {
    const std::vector<std::size_t> members = Series_Members(scan, uid);
    // The first referenced series that the folder holds decides. If its slices turn out unusable
    // the function returns false without trying a later UID.
    if (members.empty()) continue;
    const Slice_Fields& first = scan[members[0]].header.fields;
    std::vector<Vec3> positions;
    for (std::size_t m : members) {
      const Slice_Fields& f = scan[m].header.fields;
      // Direction cosines are compared within 1e-4, so rounding in the headers does not split a
      // series. The slices must agree because a single affine has to describe them all.
      const bool turned = !std::equal(
          f.orientation, f.orientation + 6, first.orientation,
          [](double a, double b) { return std::fabs(a - b) <= 1e-4; });
      if (f.frames != 1 || f.rows != first.rows ||
          f.columns != first.columns || !f.has_position ||
          !f.has_orientation || turned) {
        *why = "the referenced series " + uid + " is not a stack of single "
               "slices of one size and orientation";
        return false;
      }
      positions.push_back({f.position[0], f.position[1], f.position[2]});
    }
    std::array<double, 6> orientation;
    std::copy(first.orientation, first.orientation + 6, orientation.begin());
    labels::Plane_Stack stack;
    // On failure `*why` comes back with the stacking reason, and the message below puts the series
    // in front of it.
    if (!labels::Stack_Planes(orientation,
                              {first.pixel_spacing[0], first.pixel_spacing[1]},
                              positions, 0, &stack, why)) {
      *why = "the slices of the referenced series " + uid +
             " cannot be placed: " + *why;
      return false;
    }
    // Columns come first because grid axis i runs along a row of the image and j down its rows.
    grid->dims = {first.columns, first.rows, stack.planes};
    grid->to_patient = stack.to_patient;
    *named = "the series " + uid + " beside it";
    return true;
  }
  return false;
}

// A grid made from the contours alone: their planes, `spacing` in the
// plane, one voxel around their box.
bool Contour_Grid(const std::vector<Contour>& contours, double spacing,
                  Label_Grid* grid, std::string* error) {
  // Written as a negation so that NaN, for which each comparison is false, is refused along with
  // zero and negative values.
  if (!(spacing > 0) || !std::isfinite(spacing)) {
    *error = "the in-plane spacing for a grid of the contours is not positive";
    return false;
  }
  // The normal of the first contour that bounds an area (Newell's sum).
  Vec3 normal{0, 0, 0};
  // The first contour with a usable normal sets the orientation of the whole grid. Contours tilted
  // against it are found later, when Place_Contours checks their points against the planes.
  for (const Contour& c : contours) {
    if (c.fault != Fault::kNone) continue;
    Vec3 sum{0, 0, 0};
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      const Vec3& p = c.points[i];
      const Vec3& q = c.points[(i + 1) % c.points.size()];
      // Each edge p to q adds its share, and the sum points along the normal with twice the
      // enclosed area as its length. The unit square (0,0), (1,0), (1,1), (0,1) at z = 0 gives (0,
      // 0, 2).
      sum[0] += (p[1] - q[1]) * (p[2] + q[2]);
      sum[1] += (p[2] - q[2]) * (p[0] + q[0]);
      sum[2] += (p[0] - q[0]) * (p[1] + q[1]);
    }
    const double length = std::sqrt(Dot(sum, sum));
    // Collinear points, or loops of equal area turning opposite ways, can cancel to zero; the next
    // contour is then tried.
    if (length > 0 && std::isfinite(length)) {
      // Rounding leaves an axial contour's normal off +z by 1e-15 or so;
      // such a grid would be askew by as much.
      for (int a = 0; a < 3; ++a) {
        normal[a] = std::fabs(sum[a]) > 1e-9 * length ? sum[a] : 0;
      }
      // Zeroing components changes the length a little, so the vector is normalised by its new
      // length, not by `length`.
      const double snapped = std::sqrt(Dot(normal, normal));
      for (double& x : normal) x /= snapped;
      break;
    }
  }
  if (Dot(normal, normal) == 0) {
    *error = "no contour bounds an area";
    return false;
  }
  // The same grid whichever way the first contour runs: the normal's
  // largest component positive (+z for axial contours).
  const int largest = static_cast<int>(
      std::max_element(normal.begin(), normal.end(),
                       [](double a, double b) {
                         return std::fabs(a) < std::fabs(b);
                       }) -
      normal.begin());
  if (normal[largest] < 0) {
    for (double& x : normal) x = -x;
  }
  // Columns along patient x projected into the plane (y for a sagittal
  // plane), rows along normal x columns.
  Vec3 u = std::fabs(normal[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  const double along = Dot(u, normal);
  // Removes the part of u along the normal, which leaves it in the plane.
  for (int a = 0; a < 3; ++a) u[a] -= along * normal[a];
  const double lu = std::sqrt(Dot(u, u));
  for (double& x : u) x /= lu;
  // normal x u, so u, v and normal form a right-handed set. For an axial normal (0, 0, 1) and u =
  // (1, 0, 0) this gives v = (0, 1, 0).
  const Vec3 v{normal[1] * u[2] - normal[2] * u[1],
               normal[2] * u[0] - normal[0] * u[2],
               normal[0] * u[1] - normal[1] * u[0]};

  std::vector<double> depths;
  // Starting from infinities lets the first point set both bounds.
  double low[2] = {HUGE_VAL, HUGE_VAL}, high[2] = {-HUGE_VAL, -HUGE_VAL};
  for (const Contour& c : contours) {
    if (c.fault != Fault::kNone) continue;
    double depth = 0;
    for (const Vec3& p : c.points) {
      const double coordinate[2] = {Dot(p, u), Dot(p, v)};
      for (int a = 0; a < 2; ++a) {
        low[a] = std::min(low[a], coordinate[a]);
        high[a] = std::max(high[a], coordinate[a]);
      }
      depth += Dot(p, normal);
    }
    // One depth per contour, the mean over its points, so small scatter along the normal evens out
    // before the planes are worked out.
    depths.push_back(depth / static_cast<double>(c.points.size()));
  }
  labels::Plane_Steps steps;
  if (!labels::Index_Planes(depths, kSamePlaneMm, 0, kOnPlane, &steps,
                            error)) {
    *error = "the contours' planes cannot make a grid: " + *error;
    return false;
  }
  double first[2];
  int64_t count[3];
  for (int a = 0; a < 2; ++a) {
    // The bounds are whole multiples of the spacing, with one voxel of margin. At 1 mm, a range of
    // 3.2 to 7.5 gives from = 2 and to = 9, hence 8 voxels with the first centre at 2 mm.
    const double from = std::floor(low[a] / spacing) - 1;
    const double to = std::ceil(high[a] / spacing) + 1;
    first[a] = from * spacing;
    // Capped while still a double, because converting a value beyond int64_t is undefined. The cap
    // lies one above the limit, so the check below still refuses it.
    count[a] = static_cast<int64_t>(
        std::min(to - from + 1, static_cast<double>(kMaxVoxels) + 1));
  }
  // One empty plane in front of the contours and one behind; `depth0` below starts one step early
  // to match.
  count[2] = steps.planes + 2;
  // The single counts are tested first so their product fits in 64 bits, and dividing by count[2]
  // avoids a triple product that might not.
  if (count[0] > kMaxVoxels || count[1] > kMaxVoxels ||
      count[0] * count[1] > kMaxVoxels / count[2]) {
    *error = "the contours span more voxels than a grid can hold at " +
             std::to_string(spacing) + " mm";
    return false;
  }
  grid->dims = {static_cast<int>(count[0]), static_cast<int>(count[1]),
                static_cast<int>(count[2])};
  const double depth0 = steps.first - steps.step;
  for (int a = 0; a < 3; ++a) {
    // Row a holds patient axis a: one voxel along i, j and k moves along u, v and normal, and the
    // last column is the centre of voxel (0, 0, 0).
    grid->to_patient[a] = {u[a] * spacing, v[a] * spacing,
                           normal[a] * steps.step,
                           first[0] * u[a] + first[1] * v[a] +
                               depth0 * normal[a]};
  }
  grid->to_patient[3] = {0, 0, 0, 1};
  return true;
}

// Each good contour's points in the grid's coordinates, and its plane;
// refuses a contour off the grid's planes.
bool Place_Contours(const Label_Grid& grid, const Structure_Set& set,
                    std::vector<Contour>* contours, std::string* error) {
  Affine to_grid;
  if (!labels::Invert_Affine(grid.to_patient, &to_grid)) {
    *error = "the grid's placement is singular";
    return false;
  }
  for (Contour& c : *contours) {
    if (c.fault != Fault::kNone) continue;
    const std::string roi = Roi_Name(set.structures[c.roi]);
    double plane = 0;
    c.polygon.clear();
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      const Vec3 g = Apply(to_grid, c.points[i]);
      // The first point picks the plane and the others must agree with it. If it lies at 4.05 the
      // plane is 4, and a later point at 4.12 is refused, being more than 0.1 away.
      if (i == 0) plane = std::round(g[2]);
      // The negated form also refuses NaN.
      if (!(std::fabs(g[2] - plane) <= kOnPlane)) {
        *error = roi + ": a contour does not lie on a plane of the grid (it "
                 "is oblique to them or between two), at " +
                 Point_Text(c.points[i]);
        return false;
      }
      // Far beyond any grid (and beyond the range where the fill's
      // arithmetic stays exact).
      if (!(std::fabs(g[0]) <= kFarOff && std::fabs(g[1]) <= kFarOff)) {
        *error = roi + ": a contour lies far off the grid, at " +
                 Point_Text(c.points[i]);
        return false;
      }
      c.polygon.push_back({g[0], g[1]});
    }
    // `plane` stays a double until this range check has passed, so the cast to int below cannot
    // overflow.
    if (plane < 0 || plane > grid.dims[2] - 1) {
      *error = roi + ": a contour lies beyond the grid's planes, at " +
               Point_Text(c.points[0]);
      return false;
    }
    c.plane = static_cast<int>(plane);
    // A crossing contour is only marked here; whether it is skipped or refuses the read is settled
    // in Read_Contours.
    if (labels::Crosses_Itself(c.polygon)) c.fault = Fault::kCrossing;
  }
  return true;
}

// The grid cut to the box of the placed contours and one voxel around it.
void Cut_To_Contours(std::vector<Contour>* contours, Label_Grid* grid) {
  // Bounds in voxel coordinates, taken from contours without a fault. Crossing ones have been
  // marked by now and do not widen the box.
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const Contour& c : *contours) {
    if (c.fault != Fault::kNone) continue;
    for (const auto& p : c.polygon) {
      for (int a = 0; a < 2; ++a) {
        low[a] = std::min(low[a], p[a]);
        high[a] = std::max(high[a], p[a]);
      }
    }
    low[2] = std::min<double>(low[2], c.plane);
    high[2] = std::max<double>(high[2], c.plane);
  }
  if (low[2] > high[2]) return;  // no contour to fill
  int from[3], to[3];
  for (int a = 0; a < 3; ++a) {
    // Clamped to the old grid, so the cut can shrink it but not extend it. Points from 10.3 to
    // 20.6 along an axis of 512 give 9 to 22, which is 14 voxels; a contour wholly past the end
    // still leaves one.
    from[a] = static_cast<int>(
        std::clamp(std::floor(low[a]) - 1, 0.0, grid->dims[a] - 1.0));
    to[a] = static_cast<int>(
        std::clamp(std::ceil(high[a]) + 1, 0.0, grid->dims[a] - 1.0));
  }
  Affine& m = grid->to_patient;
  for (int a = 0; a < 3; ++a) {
    // Moves the origin to the centre of old voxel `from`, so that the remaining voxels keep their
    // patient positions.
    m[a][3] += m[a][0] * from[0] + m[a][1] * from[1] + m[a][2] * from[2];
  }
  for (int a = 0; a < 3; ++a) grid->dims[a] = to[a] - from[a] + 1;
  // The contours move by the same whole voxels as the origin. Without this they would be filled
  // off by `from`.
  for (Contour& c : *contours) {
    for (auto& p : c.polygon) {
      p[0] -= from[0];
      p[1] -= from[1];
    }
    c.plane -= from[2];
  }
}

// Everything but the layers: the structures with their voxels as runs, on
// `*grid` (found when `given` is null).
bool Read_Contours(const std::string& path, const Label_Grid* given,
                   const Rt_Options& options, Structure_Set* set,
                   Label_Grid* grid, std::vector<labels::Voxel_Runs>* masks,
                   std::vector<std::string>* notices, std::string* error) {
  labels::Dicom_File file;
  if (!labels::Load_Dicom_File(path, &file, error)) return false;
  if (file.sop_class != labels::kRtStructClass) {
    *error = "not an RT structure set (SOP class '" + file.sop_class + "')";
    return false;
  }
  if (!Read_Structure_Set(*file.dataset, set, error)) return false;

  // Collected here and handed over at the very end, so a refused read adds nothing to the caller's
  // notices.
  std::vector<std::string> lines;
  bool cut = false;
  if (given != nullptr) {
    *grid = *given;
  } else {
    std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent path; the series is then looked for in the current
    // directory.
    if (folder.empty()) folder = ".";
    std::string named, why;
    if (Series_Grid(folder, set->series_uids, grid, &named, &why)) {
      // Only a series grid is cut. A given grid must keep the caller's dimensions, and one made
      // from the contours already fits them.
      cut = true;
      lines.push_back("grid: " + named);
    } else {
      if (!Contour_Grid(set->contours, options.spacing_mm, grid, error)) {
        return false;
      }
      char text[160];
      std::snprintf(text, sizeof text,
                    "grid: made from the contours, %g mm in the plane, "
                    "%.4g mm between planes",
                    options.spacing_mm,
                    std::sqrt(grid->to_patient[0][2] * grid->to_patient[0][2] +
                              grid->to_patient[1][2] * grid->to_patient[1][2] +
                              grid->to_patient[2][2] * grid->to_patient[2][2]));
      lines.push_back(text + (why.empty() ? std::string(
                                                " (the referenced series is "
                                                "not beside the file)")
                                          : " (" + why + ")"));
    }
  }
  // Has to run before the cut, which takes its box from the polygons and planes set here.
  if (!Place_Contours(*grid, *set, &set->contours, error)) return false;
  if (cut) Cut_To_Contours(&set->contours, grid);
  // Tested after the cut, so a series too large as a whole can still be used when its contours
  // span a small part of it.
  if (int64_t{grid->dims[0]} * grid->dims[1] * grid->dims[2] > kMaxVoxels ||
      grid->dims[0] < 1 || grid->dims[1] < 1 || grid->dims[2] < 1) {
    *error = "the grid is empty or larger than a grid can be";
    return false;
  }

  const std::size_t rois = set->structures.size();
  std::vector<std::map<Fault, int>> skipped(rois);
  // The good contours of each ROI, plane by plane.
  std::vector<std::map<int, std::vector<labels::Polygon>>> planes(rois);
  for (Contour& c : set->contours) {
    if (c.fault == Fault::kNone) {
      // Grouped by plane because the contours of one ROI in one plane have to be filled together
      // for a hole to come out.
      planes[c.roi][c.plane].push_back(std::move(c.polygon));
      continue;
    }
    for (const Fault_Row& row : kFaults) {
      if (row.fault != c.fault) continue;
      if (options.refuse_bad_contours) {
        *error = Roi_Name(set->structures[c.roi]) + ": a contour " +
                 row.refused +
                 (c.points.empty() ? "" : ", at " + Point_Text(c.points[0]));
        return false;
      }
      ++skipped[c.roi][c.fault];
    }
  }
  const int64_t plane_voxels = int64_t{grid->dims[0]} * grid->dims[1];
  // One entry per ROI, also for those without contours, so that masks[r] goes with structures[r].
  masks->assign(rois, {});
  for (std::size_t r = 0; r < rois; ++r) {
    const std::string roi = Roi_Name(set->structures[r]);
    for (const Fault_Row& row : kFaults) {
      const auto found = skipped[r].find(row.fault);
      if (found == skipped[r].end()) continue;
      lines.push_back(roi + ": " + std::to_string(found->second) +
                      (found->second == 1 ? " contour" : " contours") +
                      " skipped, which " + row.skipped);
    }
    bool whole = true;
    for (const auto& [plane, polygons] : planes[r]) {
      // The map yields planes in rising order, and the offset is the index of the plane's first
      // voxel: on a 100 x 80 grid, plane 3 starts at 24000. &= does not short-circuit, so the
      // remaining planes are still filled after one has been cut off.
      whole &= labels::Fill_Even_Odd(polygons, grid->dims[0], grid->dims[1],
                                     plane * plane_voxels, &(*masks)[r]);
    }
    if (!whole) lines.push_back(roi + ": cut off where it runs off the grid");
    // Covers an ROI without contours, one whose contours were all skipped, and one too small to
    // hold a voxel centre.
    if ((*masks)[r].empty()) lines.push_back(roi + ": no voxels");
  }
  if (notices != nullptr) {
    notices->insert(notices->end(), lines.begin(), lines.end());
  }
  return true;
}

}  // namespace

bool Is_Rt_Structures(const std::string& path) {
  // Goes by the SOP class in the file, not by its name or extension.
  return Check_Structure(path).sop_class == labels::kRtStructClass;
}

bool Read_Rt_Structures(const std::string& path, const Label_Grid* grid,
                        const Rt_Options& options, Label_Volume* out,
                        std::vector<std::string>* notices,
                        std::string* error) {
  // Everything is built in locals and moved out after the last step that can fail, which is what
  // leaves `*out` as it was on a refusal.
  Structure_Set set;
  Label_Grid used;
  std::vector<labels::Voxel_Runs> masks;
  std::vector<std::string> lines;
  if (!Read_Contours(path, grid, options, &set, &used, &masks, &lines,
                     error)) {
    return false;
  }
  Label_Volume volume;
  volume.dims = used.dims;
  volume.to_patient = used.to_patient;
  volume.structures = std::move(set.structures);
  // Packing allocates the layers, whose size follows the grid, so running out of memory here is
  // reported as an ordinary refusal.
  try {
    labels::Pack_Layers(labels::Run_Masks{masks}, &volume);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory for a grid of " +
             std::to_string(volume.Voxel_Count()) + " voxels";
    return false;
  }
  *out = std::move(volume);
  // Added after packing, so a read that runs out of memory leaves no notices either.
  if (notices != nullptr) {
    notices->insert(notices->end(), lines.begin(), lines.end());
  }
  return true;
}

bool List_Rt_Structures(const std::string& path, std::vector<Structure>* out,
                        std::vector<std::string>* notices, std::string* error,
                        double* voxel_volume_mm3) {
  Structure_Set set;
  Label_Grid used;
  std::vector<labels::Voxel_Runs> masks;
  // With no grid given and default options, the grid search and the skipping of contours match a
  // default read, so the counts agree with it.
  if (!Read_Contours(path, nullptr, Rt_Options{}, &set, &used, &masks,
                     notices, error)) {
    return false;
  }
  for (std::size_t r = 0; r < masks.size(); ++r) {
    // Counted from the runs, so no voxel array the size of the grid is needed.
    set.structures[r].voxels = labels::Run_Voxels(masks[r]);
  }
  *out = std::move(set.structures);
  if (voxel_volume_mm3 != nullptr) {
    *voxel_volume_mm3 = labels::Voxel_Volume(used.to_patient);
  }
  return true;
}

}  // namespace orvex
