#include "print/drain_holes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "print/cavities.h"
#include "surface/iso_surface.h"

namespace orvex {
namespace {

// The heights where the vertical line through (x, y) crosses `outer`, from
// the triangles listed, lowest first; false when the line grazes an edge or
// a vertex (the caller moves it a little).
bool Crossings(const Mesh& outer, const std::vector<int32_t>& triangles, double x,
               double y, std::vector<double>& heights) {
  heights.clear();
  for (int32_t t : triangles) {
    const int32_t* c = &outer.triangles[3 * size_t(t)];
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) p[k][a] = outer.points[3 * size_t(c[k]) + a];
    }
    // Twice the signed areas of the line's point with each edge, in xy.
    double w[3];
    for (int k = 0; k < 3; ++k) {
      const double* u = p[(k + 1) % 3];
      const double* v = p[(k + 2) % 3];
      w[k] = (u[0] - x) * (v[1] - y) - (u[1] - y) * (v[0] - x);
    }
    const bool positive = w[0] > 0 && w[1] > 0 && w[2] > 0;
    const bool negative = w[0] < 0 && w[1] < 0 && w[2] < 0;
    if (positive || negative) {
      heights.push_back((w[0] * p[0][2] + w[1] * p[1][2] + w[2] * p[2][2]) /
                        (w[0] + w[1] + w[2]));
    } else if ((w[0] == 0 || w[1] == 0 || w[2] == 0) &&
               !(std::min({w[0], w[1], w[2]}) < 0 && std::max({w[0], w[1], w[2]}) > 0)) {
      return false;  // on an edge or a vertex of the triangle's shadow
    }
  }
  std::sort(heights.begin(), heights.end());
  return heights.size() % 2 == 0;
}

// Where the solid ends below (x, y, top) on its vertical line: the lowest
// point of the stretch inside the solid that holds `top`, or `top` itself
// when the line is outside there.
double Exit_Below(const Mesh& outer, const std::vector<int32_t>& triangles, double x,
                  double y, double top) {
  std::vector<double> heights;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Off a grazed edge by a hair that no grid of voxels shares.
    const double nudge = attempt * 1.0e-4 * 0.6180339887;
    if (!Crossings(outer, triangles, x + nudge, y + 0.7 * nudge, heights)) continue;
    const auto below = std::lower_bound(heights.begin(), heights.end(), top);
    const size_t under = static_cast<size_t>(below - heights.begin());
    return under % 2 == 1 ? heights[under - 1] : top;
  }
  return top;
}

}  // namespace

Drain_Holes Cut_Drain_Holes(Box_Field& field, const Wall_Band& band,
                            const Voxel_Regions& solids, const Mesh& outer,
                            const Drain_Request& request, const Grid_Stretch& stretch) {
  Drain_Holes holes;
  if (request.count <= 0) return holes;
  Large_Vector<float>& f = field.values;
  const Voxel_Box& box = field.box;
  const int ny = box.Size(1);
  // The cavity's floor: each cavity voxel of the band with wall below it,
  // at the height where the cavity's surface crosses the edge between them.
  const int nx = box.Size(0);
  const int64_t stride[3] = {1, nx, int64_t{nx} * ny};
  const int size[3] = {nx, ny, box.Size(2)};
  const int axis = stretch.down_axis, side = stretch.down_side;
  std::vector<int64_t> cavity;
  std::vector<double> floor_at(band.voxels.size());
  for (int64_t b = 0; b < static_cast<int64_t>(band.voxels.size()); ++b) {
    const int64_t v = band.voxels[b];
    const int below = static_cast<int>(v / stride[axis] % size[axis]) + side;
    if (!(f[v] < 0) || below < 0 || below >= size[axis]) continue;
    const int64_t w = v + side * stride[axis];
    const auto at = std::lower_bound(band.voxels.begin(), band.voxels.end(), w);
    if (at == band.voxels.end() || *at != w || f[w] < 0) continue;
    const int64_t c = at - band.voxels.begin();
    const double wall = std::max(f[w], IsoSurface::kFloatLift);
    const double t = f[v] / (f[v] - wall);
    const double z = band.placed[3 * size_t(b) + 2];
    floor_at[b] = z + t * (band.placed[3 * size_t(c) + 2] - z);
    cavity.push_back(b);
  }
  const auto floor_of = [&](int64_t b) { return floor_at[b]; };
  std::stable_sort(cavity.begin(), cavity.end(),
                   [&](int64_t a, int64_t b) { return floor_of(a) < floor_of(b); });

  // The hollows, and the solids they lie in.
  const Voxel_Regions regions = Find_Enclosed(field);
  std::vector<int32_t> hollow_of(cavity.size());
  std::vector<int64_t> lowest_of(static_cast<size_t>(regions.count), -1);
  for (size_t c = 0; c < cavity.size(); ++c) {
    hollow_of[c] = regions.Region_At(box, band.voxels[cavity[c]]);
    if (hollow_of[c] >= 0 && lowest_of[hollow_of[c]] < 0) {
      lowest_of[hollow_of[c]] = static_cast<int64_t>(c);
    }
  }
  std::vector<int64_t> voxels_of(static_cast<size_t>(regions.count), 0);
  for (const Region_Run& run : regions.runs) voxels_of[run.region] += run.i1 - run.i0 + 1;
  // What is left of each solid once hollowed, by its voxels, for the islands
  // rules.
  const double voxel = std::abs(box.spacing[0] * box.spacing[1] * box.spacing[2]);
  std::vector<double> volume(static_cast<size_t>(solids.count), 0);
  for (const Region_Run& run : solids.runs) {
    for (int32_t i = run.i0; i <= run.i1; ++i) {
      volume[run.region] += f[run.Voxel(box, i)] < 0 ? 0 : voxel;
    }
  }
  std::vector<char> kept(volume.size(), 1);
  for (size_t s = 0; s < volume.size(); ++s) {
    kept[s] = !(request.min_volume_mm3 > 0) || volume[s] >= request.min_volume_mm3;
  }
  if (request.keep_largest) {
    size_t largest = volume.size();
    for (size_t s = 0; s < volume.size(); ++s) {
      if (kept[s] && (largest == volume.size() || volume[s] > volume[largest])) largest = s;
    }
    std::fill(kept.begin(), kept.end(), 0);
    if (largest < volume.size()) kept[largest] = 1;
  }
  // The hollows of kept solids, largest first: each gets a hole at its
  // lowest point while holes are left.
  std::vector<int32_t> hollows;
  for (int32_t r = 0; r < regions.count; ++r) {
    if (lowest_of[r] < 0) continue;
    const int32_t solid = solids.Region_At(box, band.voxels[cavity[lowest_of[r]]]);
    if (solid >= 0 && kept[solid]) hollows.push_back(r);
  }
  if (hollows.empty()) return holes;
  std::stable_sort(hollows.begin(), hollows.end(), [&](int32_t a, int32_t b) {
    return voxels_of[a] > voxels_of[b];
  });
  std::vector<int64_t> chosen;  // indices into `cavity`
  for (int32_t r : hollows) {
    if (static_cast<int>(chosen.size()) == request.count) break;
    chosen.push_back(lowest_of[r]);
  }
  // The holes left go to the largest hollow, spread apart over its lowest
  // part.
  const int32_t largest = hollows.front();
  const double lowest = floor_of(cavity[lowest_of[largest]]);
  double highest = lowest;
  for (size_t c = 0; c < cavity.size(); ++c) {
    if (hollow_of[c] == largest) highest = std::max(highest, floor_of(cavity[c]));
  }
  const double apart = request.diameter_mm + request.wall_mm;
  const auto distance = [&](int64_t a, int64_t b) {
    double d = 0;
    for (int k = 0; k < 3; ++k) {
      const double e = band.placed[3 * size_t(a) + k] - band.placed[3 * size_t(b) + k];
      d += e * e;
    }
    return std::sqrt(d);
  };
  std::vector<double> nearest(cavity.size(), std::numeric_limits<double>::infinity());
  const auto near_to = [&](int64_t chosen_cavity) {
    for (size_t c = 0; c < cavity.size(); ++c) {
      nearest[c] = std::min(nearest[c], distance(cavity[c], cavity[chosen_cavity]));
    }
  };
  for (int64_t c : chosen) near_to(c);
  double height = request.diameter_mm;
  while (static_cast<int>(chosen.size()) < request.count) {
    int64_t best = -1;
    for (;;) {
      best = -1;
      for (size_t c = 0; c < cavity.size() && floor_of(cavity[c]) <= lowest + height; ++c) {
        if (hollow_of[c] == largest && nearest[c] >= apart &&
            (best < 0 || nearest[c] > nearest[best])) {
          best = static_cast<int64_t>(c);
        }
      }
      if (best >= 0 || lowest + height > highest) break;
      height *= 2;
    }
    if (best < 0) break;  // no room left: fewer holes
    chosen.push_back(best);
    near_to(best);
  }
  // A hollow of a kept solid without a hole could not drain: it stays solid.
  std::vector<char> drained(static_cast<size_t>(regions.count), 0);
  for (int64_t c : chosen) drained[hollow_of[c]] = 1;
  std::vector<char> undrained(static_cast<size_t>(regions.count), 0);
  for (int32_t r : hollows) undrained[r] = !drained[r];
  holes.solid_hollows = std::count(undrained.begin(), undrained.end(), 1);
  for (const Region_Run& run : regions.runs) {
    if (!undrained[run.region]) continue;
    std::fill(&f[run.Voxel(box, run.i0)], &f[run.Voxel(box, run.i1)] + 1, kFilled);
  }

  const double radius = request.diameter_mm / 2;
  for (int64_t c : chosen) {
    const int64_t b = cavity[c];
    const double cx = band.placed[3 * size_t(b)], cy = band.placed[3 * size_t(b) + 1];
    const double top = band.placed[3 * size_t(b) + 2];
    const double reach = radius + stretch.longest_edge;
    std::vector<int32_t> nearby;
    for (size_t t = 0; t < outer.Triangle_Count(); ++t) {
      float lo[2] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
      float hi[2] = {-lo[0], -lo[1]};
      for (int k = 0; k < 3; ++k) {
        for (int a = 0; a < 2; ++a) {
          const float v = outer.points[3 * size_t(outer.triangles[3 * t + k]) + a];
          lo[a] = std::min(lo[a], v);
          hi[a] = std::max(hi[a], v);
        }
      }
      if (lo[0] <= cx + reach && hi[0] >= cx - reach && lo[1] <= cy + reach &&
          hi[1] >= cy - reach) {
        nearby.push_back(static_cast<int32_t>(t));
      }
    }
    // The bottom: below where the solid ends on the axis and on a ring at
    // the hole's radius, by an edge.
    double bottom = top;
    for (int s = 0; s <= 8; ++s) {
      const double angle = s * M_PI / 4;
      const double x = s == 0 ? cx : cx + radius * std::cos(angle);
      const double y = s == 0 ? cy : cy + radius * std::sin(angle);
      bottom = std::min(bottom, Exit_Below(outer, nearby, x, y, top));
    }
    bottom -= stretch.longest_edge;
    for (size_t i = 0; i < band.voxels.size(); ++i) {
      const float* p = &band.placed[3 * i];
      if (p[2] < bottom - reach || p[2] > top + reach) continue;
      const double rho = std::hypot(p[0] - cx, p[1] - cy);
      if (rho > reach) continue;
      const double carve = std::max({rho - radius, p[2] - top, bottom - p[2]});
      // Off zero by the lift on either side, as the hollow's values.
      float& value = f[band.voxels[i]];
      value = std::min(value, static_cast<float>(carve));
      if (value < 0 && value > -IsoSurface::kFloatLift) value = -IsoSurface::kFloatLift;
    }
    holes.at.push_back({cx, cy, floor_of(b)});
  }

  // Every hole must lead out of the box.
  const Voxel_Regions enclosed = Find_Enclosed(field);
  for (size_t h = 0; h < chosen.size(); ++h) {
    if (enclosed.Region_At(box, band.voxels[cavity[chosen[h]]]) < 0) continue;
    char text[300];
    std::snprintf(text, sizeof text,
                  "a drain hole of %g mm does not open at (%.1f, %.1f, %.1f) on voxels "
                  "of %g x %g x %g mm: give a larger drain diameter",
                  request.diameter_mm, holes.at[h][0], holes.at[h][1], holes.at[h][2],
                  std::abs(box.spacing[0]), std::abs(box.spacing[1]),
                  std::abs(box.spacing[2]));
    holes.refused = text;
    break;
  }
  return holes;
}

}  // namespace orvex
