/*
 * Turns the positions of image planes into a voxel grid. Stack_Planes takes unit axes from
 * Orientation_Axes, projects each position onto the normal, and has Index_Planes number the planes
 * along it. It then checks in three dimensions that the positions lie on one line before building
 * the voxel-to-patient matrix, which Voxel_Volume and Invert_Affine can take. The functions that
 * can fail return false and fill their results only once every check has passed, so a refused
 * input leaves the caller's output untouched.
 */
#include "labels/internal/plane_stack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvex::labels {
namespace {

// More planes than any scanner writes; keeps a damaged position from asking
// for a grid of billions of planes.
constexpr int kMaxPlanes = 1 << 16;
// Row and column directions this far from perpendicular (cosine) are not an
// orientation.
constexpr double kPerpendicular = 1e-3;
// A position off the line of the stack by this share of the smallest
// spacing is refused.
constexpr double kOffLine = 0.01;

double Dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

std::string Millimetres(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g mm", value);
  return text;
}

}  // namespace

bool Orientation_Axes(const std::array<double, 6>& orientation, Vec3* row,
                      Vec3* column, Vec3* normal) {
  Vec3 r{orientation[0], orientation[1], orientation[2]};
  Vec3 c{orientation[3], orientation[4], orientation[5]};
  const double lr = std::sqrt(Dot(r, r));
  const double lc = std::sqrt(Dot(c, c));
  // Written as negated comparisons so that a NaN length fails too.
  if (!(lr > 1e-6) || !(lc > 1e-6) || !std::isfinite(lr) ||
      !std::isfinite(lc)) {
    return false;
  }
  for (double& x : r) x /= lr;
  for (double& x : c) x /= lc;
  if (std::fabs(Dot(r, c)) > kPerpendicular) return false;
  Vec3 n{r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2],
         r[0] * c[1] - r[1] * c[0]};
  // The row and column may be up to kPerpendicular from a right angle, so their cross product can
  // be slightly shorter than 1.
  const double ln = std::sqrt(Dot(n, n));
  for (double& x : n) x /= ln;
  *row = r;
  *column = c;
  *normal = n;
  return true;
}

bool Index_Planes(const std::vector<double>& along, double same_plane_mm,
                  double spacing_hint, double tolerance, Plane_Steps* steps,
                  std::string* error) {
  if (along.empty()) {
    *error = "no planes";
    return false;
  }
  // Must come before the sort: a NaN has no consistent order, which std::sort requires.
  if (!std::all_of(along.begin(), along.end(),
                   [](double d) { return std::isfinite(d); })) {
    *error = "a plane position is not a number";
    return false;
  }
  std::vector<double> distinct = along;
  std::sort(distinct.begin(), distinct.end());
  std::vector<double> planes{distinct.front()};
  for (double d : distinct) {
    // Measured from the lowest position of the current plane, not from the previous position, so a
    // chain of tiny steps cannot merge into one plane.
    if (d - planes.back() > same_plane_mm) planes.push_back(d);
  }
  const bool hinted = std::isfinite(spacing_hint) && spacing_hint > 0;
  double step = 0;
  if (planes.size() == 1) {
    if (!hinted) {
      *error = "a single plane, and no spacing between slices to give it a "
               "thickness";
      return false;
    }
    step = spacing_hint;
  } else {
    step = planes[1] - planes[0];
    for (std::size_t p = 2; p < planes.size(); ++p) {
      step = std::min(step, planes[p] - planes[p - 1]);
    }
    if (hinted) {
      // With planes 5 mm apart and a hint of 2.5 the multiple is 2, so the step becomes 2.5 and an
      // empty plane lies between. The allowed error grows with the multiple: 3.02 passes at a
      // tolerance of 0.01, since 0.02 is below 0.03. A hint wider than the gap leaves the measured
      // step.
      const double multiple = step / spacing_hint;
      if (multiple >= 1 - tolerance &&
          std::fabs(multiple - std::round(multiple)) <=
              tolerance * std::round(multiple)) {
        step = spacing_hint;
      }
    }
  }
  const double span = planes.back() - planes.front();
  // Tested before the roundings to int below, which keeps their results in range.
  if (span / step >= kMaxPlanes) {
    *error = "planes " + Millimetres(step) + " apart over " +
             Millimetres(span) + ": more planes than a grid can hold";
    return false;
  }
  for (std::size_t p = 1; p < planes.size(); ++p) {
    // Counted from the first plane, so small errors add up: at a tolerance of 0.01, planes at 0,
    // 1, 2.004, 3.008 and 4.012 are refused at the last, 0.012 steps off, though no single gap is
    // off by more than 0.004.
    const double offset = (planes[p] - planes.front()) / step;
    if (std::fabs(offset - std::round(offset)) > tolerance) {
      *error = "planes are not evenly spaced (a step of " +
               Millimetres(planes[p] - planes[p - 1]) + " where the " +
               "smallest is " + Millimetres(step) + ")";
      return false;
    }
  }
  steps->first = planes.front();
  steps->step = step;
  // Counts the empty planes too: 0, 2.5 and 7.5 with a step of 2.5 give 4 planes and indices 0, 1
  // and 3.
  steps->planes = static_cast<int>(std::lround(span / step)) + 1;
  steps->index.resize(along.size());
  for (std::size_t i = 0; i < along.size(); ++i) {
    steps->index[i] =
        static_cast<int>(std::lround((along[i] - planes.front()) / step));
  }
  return true;
}

bool Stack_Planes(const std::array<double, 6>& orientation,
                  const std::array<double, 2>& pixel_spacing,
                  const std::vector<Vec3>& positions, double spacing_hint,
                  Plane_Stack* stack, std::string* error) {
  Vec3 row, column, normal;
  if (!Orientation_Axes(orientation, &row, &column, &normal)) {
    *error = "the image orientation is not two perpendicular directions";
    return false;
  }
  if (!(pixel_spacing[0] > 0) || !(pixel_spacing[1] > 0) ||
      !std::isfinite(pixel_spacing[0]) || !std::isfinite(pixel_spacing[1])) {
    *error = "the pixel spacing is missing or not positive";
    return false;
  }
  const double finest = std::min(pixel_spacing[0], pixel_spacing[1]);
  std::vector<double> along(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    along[i] = Dot(positions[i], normal);
  }
  Plane_Steps steps;
  // kOffLine serves twice: as a share of the finer pixel spacing, in mm, for merging positions,
  // and as a share of a step for evenness. An empty list is refused here, so positions[0] exists
  // below.
  if (!Index_Planes(along, kOffLine * finest, spacing_hint, kOffLine, &steps,
                    error)) {
    return false;
  }
  // The first and last plane's positions fix the line of the stack; with
  // one plane it runs along the normal.
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (steps.index[i] < steps.index[first]) first = i;
    if (steps.index[i] > steps.index[last]) last = i;
  }
  Vec3 advance;
  // Zero only when all positions share one plane. Otherwise the division counts empty planes: from
  // (0, 0, 0) to (0, 1, 10) over 4 planes the advance is (0, 0.25, 2.5), which keeps the tilt.
  const int reach = steps.index[last] - steps.index[first];
  for (int a = 0; a < 3; ++a) {
    advance[a] = reach > 0
                     ? (positions[last][a] - positions[first][a]) / reach
                     : normal[a] * steps.step;
  }
  const double tolerance = kOffLine * std::min(finest, steps.step);
  // Index_Planes saw only distances along the normal; this catches sideways shifts, including two
  // positions in one plane with different origins. The deviation is the largest along a single
  // patient axis.
  for (std::size_t i = 0; i < positions.size(); ++i) {
    double off = 0;
    for (int a = 0; a < 3; ++a) {
      const double expected = positions[first][a] + steps.index[i] * advance[a];
      off = std::max(off, std::fabs(positions[i][a] - expected));
    }
    if (off > tolerance) {
      *error = "the plane positions do not line up along one axis (one lies " +
               Millimetres(off) + " off)";
      return false;
    }
  }
  Affine& m = stack->to_patient;
  for (int a = 0; a < 3; ++a) {
    // Each matrix column is the patient-space move for one voxel along i, j or k; the last places
    // voxel (0, 0, 0) at the lowest plane's position.
    m[a] = {row[a] * pixel_spacing[1], column[a] * pixel_spacing[0],
            advance[a], positions[first][a]};
  }
  m[3] = {0, 0, 0, 1};
  stack->planes = steps.planes;
  stack->index = std::move(steps.index);
  return true;
}

double Voxel_Volume(const Affine& m) {
  // The determinant's sign depends on the handedness of the axes, hence the absolute value. A
  // sheared stack needs no special case: 0.5 mm pixels with an advance of (0, 0.25, 2.5) give
  // 0.625.
  return std::fabs(m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                   m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                   m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]));
}

// The last row of `m` is taken to be 0, 0, 0, 1 and is not read. `inverse` must not point to `m`,
// whose translation is still read while the result is written.
bool Invert_Affine(const Affine& m, Affine* inverse) {
  const double a = m[0][0], b = m[0][1], c = m[0][2];
  const double d = m[1][0], e = m[1][1], f = m[1][2];
  const double g = m[2][0], h = m[2][1], i = m[2][2];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) +
                     c * (d * h - e * g);
  if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return false;
  const double linear[3][3] = {
      {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
      {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
      {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
  Affine& r = *inverse;
  for (int row = 0; row < 3; ++row) {
    r[row][3] = 0;
    for (int col = 0; col < 3; ++col) {
      r[row][col] = linear[row][col];
      // Builds the translation as minus the inverted linear part times the old translation, so the
      // old origin maps back to voxel (0, 0, 0).
      r[row][3] -= linear[row][col] * m[col][3];
    }
  }
  r[3] = {0, 0, 0, 1};
  return true;
}

}  // namespace orvex::labels
