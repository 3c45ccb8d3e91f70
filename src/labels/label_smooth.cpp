#include "labels/label_smooth.h"

#include <cassert>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <vtkSMPTools.h>

#include "mesh/low_pass.h"
#include "mesh/measure.h"
#include "mesh/topology.h"

namespace orvex {
namespace {

constexpr int64_t kBlock = 1 << 14;
// How far smoothing may move a point along each voxel axis, in voxels: far
// enough to take the stair-steps off (they are half a voxel high), near
// enough that a thin part of one structure is not pulled through its
// neighbour (measured on touching organ-like shapes: without the bound
// some points of one ended up inside another).
constexpr double kReach = 0.5;

enum : char { kFixed = 0, kSheet = 1, kSeam = 2 };

// The scaled volume (six times) of each structure with the points `x`.
std::vector<double> Six_Volumes(const Label_Surfaces& s, const float* x, int32_t structures) {
  const int64_t triangles = static_cast<int64_t>(s.inner.size());
  const int64_t blocks = (triangles + kBlock - 1) / kBlock;
  std::vector<std::vector<double>> part(static_cast<size_t>(blocks));
  vtkSMPTools::For(0, blocks, 1, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      std::vector<double>& sum = part[size_t(b)];
      sum.assign(size_t(structures), 0);
      for (int64_t t = b * kBlock; t < std::min(triangles, (b + 1) * kBlock); ++t) {
        const int32_t* c = &s.mesh.triangles[3 * size_t(t)];
        const float* p = &x[3 * size_t(c[0])];
        const float* q = &x[3 * size_t(c[1])];
        const float* r = &x[3 * size_t(c[2])];
        const double six = double(p[0]) * (double(q[1]) * r[2] - double(q[2]) * r[1]) +
                           double(p[1]) * (double(q[2]) * r[0] - double(q[0]) * r[2]) +
                           double(p[2]) * (double(q[0]) * r[1] - double(q[1]) * r[0]);
        sum[size_t(s.inner[size_t(t)])] += six;
        if (s.outer[size_t(t)] != kBackground) sum[size_t(s.outer[size_t(t)])] -= six;
      }
    }
  });
  std::vector<double> total(static_cast<size_t>(structures), 0);
  for (const std::vector<double>& p : part) {
    for (size_t i = 0; i < p.size(); ++i) total[i] += p[i];
  }
  return total;
}

// Moves each point back toward where it was until it lies within `limit`
// voxels of it along each voxel axis.
void Keep_Near(Label_Surfaces& s, const Large_Vector<float>& before, double limit) {
  const auto& a = s.axes;  // a[axis] = that axis's step in patient space
  double m[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r][c] = a[c][r];
  }
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!(std::abs(det) > 0)) return;
  double inv[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  const int64_t vertices = static_cast<int64_t>(s.mesh.Vertex_Count());
  vtkSMPTools::For(int64_t{0}, vertices, kBlock, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      float* p = &s.mesh.points[3 * size_t(v)];
      const float* q = &before[3 * size_t(v)];
      const double d[3] = {double(p[0]) - q[0], double(p[1]) - q[1], double(p[2]) - q[2]};
      double largest = 0;
      for (int r = 0; r < 3; ++r) {
        largest = std::max(largest, std::abs(inv[r][0] * d[0] + inv[r][1] * d[1] + inv[r][2] * d[2]));
      }
      if (largest <= limit) continue;
      const double scale = limit / largest;
      for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(q[k] + d[k] * scale);
    }
  });
}

}  // namespace

std::vector<double> Structure_Volumes(const Label_Surfaces& surfaces, int32_t structures) {
  std::vector<double> six = Six_Volumes(surfaces, surfaces.mesh.points.data(), structures);
  for (double& v : six) v /= 6;
  return six;
}

std::vector<Surface_Move> Smooth_Label_Surfaces(Label_Surfaces& s, int32_t structures,
                                                double factor, Topology* out_lists,
                                                const Large_Vector<float>* points_before) {
  Mesh& mesh = s.mesh;
  std::vector<Surface_Move> moves(static_cast<size_t>(structures));
  if (!(factor > 0) || mesh.Triangle_Count() == 0) {
    if (out_lists != nullptr) Sort_Half_Edges(mesh, *out_lists);
    return moves;
  }
  const int64_t vertices = static_cast<int64_t>(mesh.Vertex_Count());
  // The half-edges leaving each vertex (its triangles: h / 3, in
  // ascending order).
  Topology in;
  Sort_Half_Edges(mesh, in);

  // Each vertex's kind and the neighbours it follows: an edge of two
  // triangles lies inside a sheet, any other on a seam. Found twice, to
  // count and then to fill, so that no list of candidates is held.
  std::vector<char> kind(static_cast<size_t>(vertices), kFixed);
  std::vector<int32_t> start(size_t(vertices) + 1, 0);
  Large_Vector<int32_t> neighbour;
  const auto follow = [&](bool fill) {
    vtkSMPTools::For(int64_t{0}, vertices, kBlock, [&](int64_t first, int64_t last) {
      std::vector<int32_t> around;
      for (int64_t v = first; v < last; ++v) {
        // The other two corners of each of its triangles, in order: each
        // run of one id is an edge, its length the edge's triangles.
        around.clear();
        for (int32_t i = in.out_start[size_t(v)]; i < in.out_start[size_t(v) + 1]; ++i) {
          const int32_t* c = &mesh.triangles[3 * size_t(in.out[size_t(i)] / 3)];
          for (int k = 0; k < 3; ++k) {
            if (c[k] != v) around.push_back(c[k]);
          }
        }
        for (size_t i = 1; i < around.size(); ++i) {  // a few dozen at most
          const int32_t id = around[i];
          size_t j = i;
          for (; j > 0 && around[j - 1] > id; --j) around[j] = around[j - 1];
          around[j] = id;
        }
        int seams = 0;
        bool any = false;
        for (size_t i = 0; i < around.size();) {
          size_t j = i + 1;
          while (j < around.size() && around[j] == around[i]) ++j;
          seams += j - i != 2;
          any = true;
          i = j;
        }
        int32_t* out = fill ? &neighbour[size_t(start[size_t(v)])] : nullptr;
        int n = 0;
        // No triangle: a point its structure's dropped island left.
        const char is = !any ? kFixed : seams == 0 ? kSheet : seams == 2 ? kSeam : kFixed;
        kind[size_t(v)] = is;
        if (is != kFixed) {
          for (size_t i = 0; i < around.size();) {
            size_t j = i + 1;
            while (j < around.size() && around[j] == around[i]) ++j;
            // A sheet's point follows every neighbour, a seam's those along it.
            if (is == kSheet || j - i != 2) {
              if (fill) out[n] = around[i];
              ++n;
            }
            i = j;
          }
        }
        if (!fill) start[size_t(v) + 1] = n;
      }
    });
  };
  follow(false);
  for (int64_t v = 0; v < vertices; ++v) start[size_t(v) + 1] += start[size_t(v)];
  neighbour.resize(size_t(start.back()));
  follow(true);
  std::vector<char> moving(static_cast<size_t>(vertices));
  for (int64_t v = 0; v < vertices; ++v) moving[size_t(v)] = kind[size_t(v)] != kFixed;

  // The filter's copies of the points are the peak: what it does not need
  // goes first, and the triangles around each vertex are found again after.
  in = Topology();
  Large_Vector<float> own_copy;
  if (points_before == nullptr) own_copy = Copy_Of(mesh.points);
  const Large_Vector<float>& before = points_before != nullptr ? *points_before : own_copy;
  assert(before.size() == mesh.points.size() && "the points as they are");
  Low_Pass(mesh.points, moving, start.data(), neighbour.data(), factor, before);
  neighbour = Large_Vector<int32_t>();
  Sort_Half_Edges(mesh, in);
  Keep_Near(s, before, kReach);

  // Volumes back: the structure whose sheet against background a vertex
  // lies on (all its triangles between that structure and background).
  std::vector<int32_t> owner(static_cast<size_t>(vertices), kBackground);
  vtkSMPTools::For(int64_t{0}, vertices, kBlock, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      if (kind[size_t(v)] != kSheet) continue;
      int32_t who = kBackground;
      bool one = true;
      for (int32_t i = in.out_start[size_t(v)]; i < in.out_start[size_t(v) + 1] && one; ++i) {
        const int32_t t = in.out[size_t(i)] / 3;
        one = s.outer[size_t(t)] == kBackground &&
              (who == kBackground || who == s.inner[size_t(t)]);
        who = s.inner[size_t(t)];
      }
      if (one) owner[size_t(v)] = who;
    }
  });
  const std::vector<double> target = Six_Volumes(s, before.data(), structures);
  Large_Vector<float> direction(mesh.points.size());
  const int64_t vertex_blocks = (vertices + kBlock - 1) / kBlock;
  for (int step = 0; step < 2; ++step) {
    const std::vector<double> six = Six_Volumes(s, mesh.points.data(), structures);
    // Per block of vertices, then in block order: the sums do not depend
    // on the threads.
    std::vector<std::vector<double>> slopes(static_cast<size_t>(vertex_blocks));
    vtkSMPTools::For(int64_t{0}, vertex_blocks, int64_t{1}, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        std::vector<double>& slope = slopes[size_t(b)];
        slope.assign(size_t(structures), 0);
        for (int64_t v = b * kBlock; v < std::min(vertices, (b + 1) * kBlock); ++v) {
          float* d = &direction[3 * size_t(v)];
          d[0] = d[1] = d[2] = 0;
          if (owner[size_t(v)] == kBackground) continue;
          // The gradient of six times the volume: the triangles' area vectors.
          double g[3] = {0, 0, 0};
          for (int32_t i = in.out_start[size_t(v)]; i < in.out_start[size_t(v) + 1]; ++i) {
            const int32_t* c = &mesh.triangles[3 * size_t(in.out[size_t(i)] / 3)];
            const float* pa = &mesh.points[3 * size_t(c[0])];
            const float* pb = &mesh.points[3 * size_t(c[1])];
            const float* pe = &mesh.points[3 * size_t(c[2])];
            const double u[3] = {double(pb[0]) - pa[0], double(pb[1]) - pa[1],
                                 double(pb[2]) - pa[2]};
            const double w[3] = {double(pe[0]) - pa[0], double(pe[1]) - pa[1],
                                 double(pe[2]) - pa[2]};
            g[0] += u[1] * w[2] - u[2] * w[1];
            g[1] += u[2] * w[0] - u[0] * w[2];
            g[2] += u[0] * w[1] - u[1] * w[0];
          }
          const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
          if (!(length > 0)) continue;
          slope[size_t(owner[size_t(v)])] += length;
          for (int k = 0; k < 3; ++k) d[k] = static_cast<float>(g[k] / length);
        }
      }
    });
    std::vector<double> offset(static_cast<size_t>(structures), 0);
    for (int32_t i = 0; i < structures; ++i) {
      double slope = 0;
      for (const std::vector<double>& part : slopes) slope += part[size_t(i)];
      if (slope > 0) offset[size_t(i)] = (target[size_t(i)] - six[size_t(i)]) / slope;
    }
    vtkSMPTools::For(int64_t{0}, vertices, kBlock, [&](int64_t first, int64_t last) {
      for (int64_t v = first; v < last; ++v) {
        if (owner[size_t(v)] == kBackground) continue;
        for (int k = 0; k < 3; ++k) {
          float& x = mesh.points[3 * size_t(v) + k];
          x = static_cast<float>(x + offset[size_t(owner[size_t(v)])] *
                                         direction[3 * size_t(v) + k]);
        }
      }
    });
  }
  direction = Large_Vector<float>();
  if (out_lists != nullptr) {
    *out_lists = std::move(in);
  } else {
    in = Topology();
  }

  // Points back where a triangle lost its area, until none has: the
  // triangles found on all threads, their points put back in order.
  const int64_t triangles = static_cast<int64_t>(mesh.Triangle_Count());
  const int64_t triangle_blocks = (triangles + kBlock - 1) / kBlock;
  for (bool again = true; again;) {
    again = false;
    std::vector<std::vector<int32_t>> flat(static_cast<size_t>(triangle_blocks));
    vtkSMPTools::For(int64_t{0}, triangle_blocks, int64_t{1}, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        for (int64_t t = b * kBlock; t < std::min(triangles, (b + 1) * kBlock); ++t) {
          if (Zero_Area(mesh, int32_t(t))) flat[size_t(b)].push_back(int32_t(t));
        }
      }
    });
    for (const std::vector<int32_t>& block : flat) {
      for (const int32_t t : block) {
        for (int k = 0; k < 3; ++k) {
          const size_t v = size_t(mesh.triangles[3 * size_t(t) + k]);
          for (int i = 0; i < 3; ++i) {
            again |= mesh.points[3 * v + i] != before[3 * v + i];
            mesh.points[3 * v + i] = before[3 * v + i];
          }
        }
      }
    }
  }

  // How far each structure's vertices moved (over its triangles' corners),
  // per block of triangles, then in block order.
  std::vector<float> moved(static_cast<size_t>(vertices));
  vtkSMPTools::For(int64_t{0}, vertices, kBlock, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      double d2 = 0;
      for (int k = 0; k < 3; ++k) {
        const double d = double(mesh.points[3 * size_t(v) + k]) - before[3 * size_t(v) + k];
        d2 += d * d;
      }
      moved[size_t(v)] = static_cast<float>(std::sqrt(d2));
    }
  });
  struct Tally {
    std::vector<double> max, sum;
    std::vector<int64_t> corners;
  };
  std::vector<Tally> tallies(static_cast<size_t>(triangle_blocks));
  vtkSMPTools::For(int64_t{0}, triangle_blocks, int64_t{1}, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      Tally& tally = tallies[size_t(b)];
      tally.max.assign(size_t(structures), 0);
      tally.sum.assign(size_t(structures), 0);
      tally.corners.assign(size_t(structures), 0);
      for (int64_t t = b * kBlock; t < std::min(triangles, (b + 1) * kBlock); ++t) {
        for (int k = 0; k < 3; ++k) {
          const double m = moved[size_t(mesh.triangles[3 * size_t(t) + k])];
          for (const int32_t side : {s.inner[size_t(t)], s.outer[size_t(t)]}) {
            if (side == kBackground) continue;
            tally.max[size_t(side)] = std::max(tally.max[size_t(side)], m);
            tally.sum[size_t(side)] += m;
            ++tally.corners[size_t(side)];
          }
        }
      }
    }
  });
  for (int32_t i = 0; i < structures; ++i) {
    double sum = 0;
    int64_t corners = 0;
    for (const Tally& tally : tallies) {
      moves[size_t(i)].max_mm = std::max(moves[size_t(i)].max_mm, tally.max[size_t(i)]);
      sum += tally.sum[size_t(i)];
      corners += tally.corners[size_t(i)];
    }
    if (corners > 0) moves[size_t(i)].mean_mm = sum / double(corners);
  }
  return moves;
}

}  // namespace orvex
