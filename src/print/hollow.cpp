#include "print/hollow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <vtkSMPTools.h>

#include "mesh/nearest_triangle.h"
#include "print/cavities.h"
#include "print/distance_transform.h"
#include "surface/iso_surface.h"

namespace orvex {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;  // columns

// What the rim array holds for an inside voxel that is not rim: its value
// is the wall less its depth, negative in the cavity.
constexpr uint8_t kTurned = 2;

// The least and greatest singular value of a 3x3 matrix: the square roots
// of the eigenvalues of its Gram matrix, in closed form.
std::array<double, 2> Singular_Range(const Matrix& a) {
  double g[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      g[r][c] = a[r][0] * a[c][0] + a[r][1] * a[c][1] + a[r][2] * a[c][2];
    }
  }
  const double off = g[0][1] * g[0][1] + g[0][2] * g[0][2] + g[1][2] * g[1][2];
  const double q = (g[0][0] + g[1][1] + g[2][2]) / 3;
  const double p2 = (g[0][0] - q) * (g[0][0] - q) + (g[1][1] - q) * (g[1][1] - q) +
                    (g[2][2] - q) * (g[2][2] - q) + 2 * off;
  if (p2 <= 1e-30 * q * q) return {std::sqrt(q), std::sqrt(q)};
  const double p = std::sqrt(p2 / 6);
  double b[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) b[r][c] = (g[r][c] - (r == c ? q : 0)) / p;
  }
  const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                     b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                     b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
  const double phi = std::acos(std::clamp(det / 2, -1.0, 1.0)) / 3;
  const double largest = q + 2 * p * std::cos(phi);
  const double smallest = q + 2 * p * std::cos(phi + 2 * M_PI / 3);
  return {std::sqrt(std::max(smallest, 0.0)), std::sqrt(std::max(largest, 0.0))};
}

}  // namespace

Grid_Stretch Measure_Stretch(const Voxel_Box& box, const Place_Points& place) {
  // Four points per slab between two slices: a voxel and its neighbours
  // along x, y and z. The placement is linear within a slab and continuous
  // across, so its extreme factors are those of the slabs.
  const int gaps = box.Size(2) - 1;
  std::vector<double> xyz;
  xyz.reserve(12 * static_cast<size_t>(gaps));
  for (int k = 0; k < gaps; ++k) {
    const int step[4][3] = {{0, 0, k}, {1, 0, k}, {0, 1, k}, {0, 0, k + 1}};
    for (const auto& s : step) {
      const std::array<double, 3> p = box.Position(s[0], s[1], s[2]);
      xyz.insert(xyz.end(), p.begin(), p.end());
    }
  }
  place(xyz.data(), 4 * static_cast<int64_t>(gaps));
  Grid_Stretch stretch;
  stretch.least = std::numeric_limits<double>::infinity();
  stretch.greatest = 0;
  for (int k = 0; k < gaps; ++k) {
    const double* o = &xyz[12 * size_t(k)];
    Matrix a;
    for (int axis = 0; axis < 3; ++axis) {
      double length = 0;
      for (int r = 0; r < 3; ++r) {
        const double d = o[3 * (axis + 1) + r] - o[r];
        a[r][axis] = d / box.spacing[axis];
        length += d * d;
      }
      stretch.longest_edge = std::max(stretch.longest_edge, std::sqrt(length));
    }
    const std::array<double, 2> range = Singular_Range(a);
    stretch.least = std::min(stretch.least, range[0]);
    stretch.greatest = std::max(stretch.greatest, range[1]);
  }
  double steepest = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double rise = xyz[3 * (axis + 1) + 2] - xyz[2];
    if (std::abs(rise) > steepest) {
      steepest = std::abs(rise);
      stretch.down_axis = axis;
      stretch.down_side = rise > 0 ? -1 : 1;
    }
  }
  return stretch;
}

Wall_Band Hollow_Field(Box_Field& field, double wall_mm, const Mesh& outer,
                       const Place_Points& place, const Grid_Stretch& stretch) {
  const Voxel_Box& box = field.box;
  const int nx = box.Size(0), ny = box.Size(1), nz = box.Size(2);
  const int64_t count = box.Count();
  Large_Vector<float>& f = field.values;
  const auto inside = [&](int64_t v) { return !(f[v] < 0); };

  // Depth on the grid first: the distance to the nearest outside voxel
  // centre, beyond the box included (a layer of outside all round, where the
  // closed extraction puts its caps). It is within a voxel's diagonal above
  // the depth below the surface on the grid, which is within the placement's
  // stretch of the true depth. Only where the true depth may lie within an
  // edge of the wall can an edge of the field cross zero between wall and
  // cavity, so only there is it measured: inside voxels deeper than that
  // are cavity, shallower ones wall.
  const double diagonal = std::sqrt(box.spacing[0] * box.spacing[0] +
                                    box.spacing[1] * box.spacing[1] +
                                    box.spacing[2] * box.spacing[2]);
  const double reach = (wall_mm + stretch.longest_edge) / stretch.least + diagonal;
  const double shallow = (wall_mm - stretch.longest_edge) / stretch.greatest;
  const std::array<int, 3> padded = {nx + 2, ny + 2, nz + 2};
  const auto padded_index = [&](int i, int j, int k) {
    return (int64_t{k + 1} * padded[1] + (j + 1)) * padded[0] + (i + 1);
  };
  Wall_Band band;
  std::vector<float> grid_depths;  // of the band's voxels, mm
  {
    Large_Vector<uint8_t> seed(static_cast<size_t>(int64_t{padded[0]} * padded[1] * padded[2]));
    vtkSMPTools::For(0, padded[2], [&](int begin, int end) {
      for (int k = begin; k < end; ++k) {
        for (int j = 0; j < padded[1]; ++j) {
          for (int i = 0; i < padded[0]; ++i) {
            const bool pad = k == 0 || k == padded[2] - 1 || j == 0 ||
                             j == padded[1] - 1 || i == 0 || i == padded[0] - 1;
            seed[(int64_t{k} * padded[1] + j) * padded[0] + i] =
                pad || !inside(box.Index(i - 1, j - 1, k - 1));
          }
        }
      }
    });
    const Large_Vector<float> grid_depth =
        Squared_Distances(padded, box.spacing, seed);
    // No voxel that deep: nothing to hollow, and nothing to measure.
    float deepest = 0;
    for (int k = 0; k < nz; ++k) {
      for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
          if (inside(box.Index(i, j, k))) {
            deepest = std::max(deepest, grid_depth[padded_index(i, j, k)]);
          }
        }
      }
    }
    if (stretch.greatest * std::sqrt(double{deepest}) < wall_mm) return band;
    const float reach2 = static_cast<float>(reach * reach);
    std::vector<std::vector<int64_t>> per_slice(static_cast<size_t>(nz));
    vtkSMPTools::For(0, nz, [&](int begin, int end) {
      for (int k = begin; k < end; ++k) {
        for (int j = 0; j < ny; ++j) {
          for (int i = 0; i < nx; ++i) {
            const int64_t v = box.Index(i, j, k);
            if (inside(v) && grid_depth[padded_index(i, j, k)] <= reach2) {
              per_slice[k].push_back(v);
            }
          }
        }
      }
    });
    for (std::vector<int64_t>& slice : per_slice) {
      band.voxels.insert(band.voxels.end(), slice.begin(), slice.end());
      slice = std::vector<int64_t>();
    }
    grid_depths.resize(band.voxels.size());
    vtkSMPTools::For(0, static_cast<int64_t>(band.voxels.size()), [&](int64_t first, int64_t last) {
      for (int64_t b = first; b < last; ++b) {
        const int64_t v = band.voxels[b];
        grid_depths[b] = std::sqrt(grid_depth[padded_index(
            static_cast<int>(v % nx), static_cast<int>(v / nx % ny),
            static_cast<int>(v / (int64_t{nx} * ny)))]);
      }
    });
  }

  // The true depth of the band's voxels: placed, measured to the placed
  // surface.
  const int64_t banded = static_cast<int64_t>(band.voxels.size());
  {
    std::vector<double> xyz(3 * static_cast<size_t>(banded));
    vtkSMPTools::For(0, banded, [&](int64_t first, int64_t last) {
      for (int64_t b = first; b < last; ++b) {
        const int64_t v = band.voxels[b];
        const std::array<double, 3> p = box.Position(
            static_cast<int>(v % nx), static_cast<int>(v / nx % ny),
            static_cast<int>(v / (int64_t{nx} * ny)));
        std::copy(p.begin(), p.end(), &xyz[3 * size_t(b)]);
      }
    });
    place(xyz.data(), banded);
    band.placed.resize(xyz.size());
    std::transform(xyz.begin(), xyz.end(), band.placed.begin(),
                   [](double x) { return static_cast<float>(x); });
  }
  // The true depth of each band voxel where it matters, else at most as
  // deep as the stretch allows.
  std::vector<float> depth(static_cast<size_t>(banded));
  {
    std::vector<float> points;
    for (int64_t b = 0; b < banded; ++b) {
      if (grid_depths[b] >= shallow) {
        points.insert(points.end(), &band.placed[3 * size_t(b)], &band.placed[3 * size_t(b)] + 3);
      }
    }
    std::vector<float> measured(points.size() / 3);
    Nearest_Distances(points.data(), static_cast<int64_t>(measured.size()), outer,
                      measured.data());
    for (int64_t b = 0, m = 0; b < banded; ++b) {
      depth[b] = grid_depths[b] >= shallow
                     ? measured[m++]
                     : static_cast<float>(stretch.greatest * grid_depths[b]);
    }
  }
  grid_depths = std::vector<float>();
  // A band voxel's depth (every rim voxel is one: its depth on the grid is
  // within a diagonal).
  const auto depth_of = [&](int64_t v) {
    const auto at = std::lower_bound(band.voxels.begin(), band.voxels.end(), v);
    return at != band.voxels.end() && *at == v ? depth[at - band.voxels.begin()]
                                               : std::numeric_limits<float>::infinity();
  };

  // The rim: inside voxels with an outside voxel among their 26 neighbours
  // (beyond the box is outside).
  Large_Vector<uint8_t> rim(static_cast<size_t>(count));
  vtkSMPTools::For(0, nz, [&](int begin, int end) {
    for (int k = begin; k < end; ++k) {
      for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
          if (!inside(box.Index(i, j, k))) continue;
          bool touches = false;
          for (int c = -1; c <= 1 && !touches; ++c) {
            for (int b = -1; b <= 1 && !touches; ++b) {
              for (int a = -1; a <= 1 && !touches; ++a) {
                const int x = i + a, y = j + b, z = k + c;
                touches = x < 0 || y < 0 || z < 0 || x >= nx || y >= ny || z >= nz ||
                          !inside(box.Index(x, y, z));
              }
            }
          }
          rim[box.Index(i, j, k)] = touches;
        }
      }
    }
  });

  // The scale of the kept values: the least power of two (at most one) that
  // leaves every inside value at or above the extraction's lift, which would
  // otherwise move them.
  float least_inside = std::numeric_limits<float>::infinity();
  for (int64_t v = 0; v < count; ++v) {
    if (inside(v)) least_inside = std::min(least_inside, f[v]);
  }
  float scale = 1;
  while (scale > 0x1p-30f && 0.5f * scale * least_inside >= IsoSurface::kFloatLift) {
    scale *= 0.5f;
  }

  // Inside voxels beyond the band are cavity; the band's hold the wall less
  // their depth.
  const float wall = static_cast<float>(wall_mm);
  vtkSMPTools::For(0, count, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      if (!inside(v) || rim[v]) {
        f[v] *= scale;
      } else {
        f[v] = -1;
        rim[v] = kTurned;  // cavity unless the band says otherwise
      }
    }
  });
  vtkSMPTools::For(0, banded, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      if (rim[band.voxels[b]] == kTurned) f[band.voxels[b]] = wall - depth[b];
    }
  });
  // A cavity voxel beside a rim voxel shallower than the wall: the crossing
  // on their edge, at f(rim) / (f(rim) - f(cavity)), must lie at t* or
  // deeper, where the depth interpolates to the wall. A cavity value is kept
  // at least the lift below zero, as inside values are above it, so no
  // crossing lands on a voxel; where the rim value is too small for both,
  // the voxel stays wall.
  const float lift = IsoSurface::kFloatLift;
  const int64_t strides[3] = {1, nx, int64_t{nx} * ny};
  vtkSMPTools::For(0, banded, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      const int64_t v = band.voxels[b];
      if (rim[v] != kTurned || !(f[v] < 0)) continue;
      const int at[3] = {static_cast<int>(v % nx), static_cast<int>(v / nx % ny),
                         static_cast<int>(v / strides[2])};
      const int size[3] = {nx, ny, nz};
      float value = f[v];
      bool held = false;
      for (int axis = 0; axis < 3; ++axis) {
        for (int side = -1; side <= 1; side += 2) {
          const int n = at[axis] + side;
          if (n < 0 || n >= size[axis]) continue;
          const int64_t r = v + side * strides[axis];
          if (rim[r] != 1) continue;
          const float rim_depth = depth_of(r);
          if (!(rim_depth < wall)) continue;
          const float t = (wall - rim_depth) / (depth[b] - rim_depth);
          value = std::max(value, -f[r] * (1 - t) / t);
          held = true;
        }
      }
      f[v] = held && value > -lift ? lift : std::min(value, -lift);
    }
  });

  // Hollows smaller than a cube of the wall stay solid. A hollow is an
  // enclosed region of voxels that were inside (the cavities the solid had
  // are not).
  const Voxel_Regions hollows = Find_Enclosed(field);
  std::vector<int64_t> size(static_cast<size_t>(hollows.count), 0);
  std::vector<char> turned(static_cast<size_t>(hollows.count), 0);
  for (const Region_Run& run : hollows.runs) {
    size[run.region] += run.i1 - run.i0 + 1;
    turned[run.region] = turned[run.region] || rim[run.Voxel(box, run.i0)] == kTurned;
  }
  const double voxel = std::abs(box.spacing[0] * box.spacing[1] * box.spacing[2]);
  for (const Region_Run& run : hollows.runs) {
    if (!turned[run.region] || size[run.region] * voxel >= wall_mm * wall_mm * wall_mm) continue;
    std::fill(&f[run.Voxel(box, run.i0)], &f[run.Voxel(box, run.i1)] + 1, kFilled);
  }
  return band;
}

}  // namespace orvex
