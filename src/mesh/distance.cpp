#include "mesh/distance.h"

#include <cassert>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <vtkSMPThreadLocal.h>
#include <vtkSMPTools.h>

#include "mesh/large_vector.h"
#include "mesh/internal/triangle_distance.h"
#include "mesh/topology.h"

namespace orvex {
namespace {

using triangle_distance::Squared_Distance;
using triangle_distance::Vec;

// The triangles of a surface binned in a uniform grid of cubic cells (each
// triangle in every cell its bounding box meets), for nearest-triangle
// queries: the cell of the point first, then rings of cells around it until
// no cell left can hold anything nearer. Cells are about the mean edge
// (larger on a large surface, whose grid is kept to 4 million cells), and
// each triangle is first tried against its bounding sphere, so a point
// near the surface measures a few triangles of one or two cells. Triangles are stored in the order of their
// first cell, their corners copied, so a cell's triangles are read in one
// run. The build is linear (two counting passes), where a hierarchy costs a
// sort of the triangles at every level.
class Triangle_Grid {
 public:
  explicit Triangle_Grid(const Mesh& mesh) {
    const int64_t count = static_cast<int64_t>(mesh.Triangle_Count());
    const float* x = mesh.points.data();
    const int32_t* corner = mesh.triangles.data();
    // Bounds, in fixed blocks.
    constexpr int64_t kBlock = 1 << 15;
    const int64_t blocks = (count + kBlock - 1) / kBlock;
    std::vector<std::array<float, 6>> block_bounds(static_cast<size_t>(blocks));
    vtkSMPTools::For(0, blocks, 1, [&](int64_t first, int64_t last) {
      for (int64_t block = first; block < last; ++block) {
        std::array<float, 6> b;
        for (int k = 0; k < 3; ++k) {
          b[k] = std::numeric_limits<float>::infinity();
          b[3 + k] = -b[k];
        }
        for (int64_t i = 3 * block * kBlock; i < 3 * std::min(count, (block + 1) * kBlock); ++i) {
          const float* p = &x[3 * size_t(corner[i])];
          for (int k = 0; k < 3; ++k) {
            b[k] = std::min(b[k], p[k]);
            b[3 + k] = std::max(b[3 + k], p[k]);
          }
        }
        block_bounds[block] = b;
      }
    });
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::numeric_limits<float>::infinity();
      hi[k] = -lo[k];
      for (const auto& b : block_bounds) {
        lo[k] = std::min(lo[k], b[k]);
        hi[k] = std::max(hi[k], b[3 + k]);
      }
    }
    // Cell side: the mean edge of up to 4096 triangles spread over the
    // surface, made larger where the grid would have too many cells.
    double edges = 0;
    int64_t measured = 0;
    for (int64_t t = 0; t < count; t += 1 + count / 4096) {
      for (int k = 0; k < 3; ++k) {
        const float* a = &x[3 * size_t(corner[3 * t + k])];
        const float* b = &x[3 * size_t(corner[3 * t + (k + 1) % 3])];
        edges += std::sqrt(double(a[0] - b[0]) * (a[0] - b[0]) + double(a[1] - b[1]) * (a[1] - b[1]) +
                           double(a[2] - b[2]) * (a[2] - b[2]));
        ++measured;
      }
    }
    double side = std::max(edges / double(std::max<int64_t>(measured, 1)), 1e-6);
    for (int k = 0; k < 3; ++k) side = std::max(side, (double{hi[k]} - lo[k]) / 4096);
    const auto cells_for = [&](double s) {
      double cells = 1;
      for (int k = 0; k < 3; ++k) cells *= std::floor((double{hi[k]} - lo[k]) / s) + 1;
      return cells;
    };
    while (cells_for(side) > double(kMaxCells)) side *= 1.25;
    side_ = static_cast<float>(side);
    inverse_side_ = static_cast<float>(1 / side);
    for (int k = 0; k < 3; ++k) {
      lo_[k] = lo[k];
      n_[k] = static_cast<int32_t>(std::floor((double{hi[k]} - lo[k]) / side)) + 1;
    }
    const int64_t cells = int64_t{n_[0]} * n_[1] * n_[2];

    // The cells each triangle's bounding box meets: its first cell and how
    // many more along each axis.
    struct Cells {
      int32_t first;
      uint8_t more[3];
    };
    Large_Vector<Cells> range(static_cast<size_t>(count));
    vtkSMPTools::For(0, count, kBlock, [&](int64_t first, int64_t last) {
      for (int64_t t = first; t < last; ++t) {
        int32_t low[3];
        Cells& r = range[t];
        for (int k = 0; k < 3; ++k) {
          float a = x[3 * size_t(corner[3 * t]) + k], b = a;
          for (int j = 1; j < 3; ++j) {
            const float v = x[3 * size_t(corner[3 * t + j]) + k];
            a = std::min(a, v);
            b = std::max(b, v);
          }
          low[k] = Cell(a, k);
          r.more[k] = static_cast<uint8_t>(std::min(Cell(b, k) - low[k], 255));
        }
        r.first = static_cast<int32_t>(Index(low[0], low[1], low[2]));
      }
    });
    // Triangles in the order of their first cell, corners copied.
    cell_start_.resize(static_cast<size_t>(cells) + 1);  // zeros
    Large_Vector<int32_t> order(static_cast<size_t>(count));
    for (int64_t t = 0; t < count; ++t) ++cell_start_[range[t].first + 1];
    for (int64_t c = 0; c < cells; ++c) cell_start_[c + 1] += cell_start_[c];
    for (int64_t t = 0; t < count; ++t) order[cell_start_[range[t].first]++] = static_cast<int32_t>(t);
    corners_.resize(9 * size_t(count));
    sphere_.resize(4 * size_t(count));
    vtkSMPTools::For(0, count, kBlock, [&](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i) {
        float* c = &corners_[9 * size_t(i)];
        for (int k = 0; k < 3; ++k) {
          const float* p = &x[3 * size_t(corner[3 * size_t(order[i]) + k])];
          std::copy(p, p + 3, c + 3 * k);
        }
        // Centroid and the distance to its farthest corner, rounded up.
        float* s = &sphere_[4 * size_t(i)];
        double radius = 0;
        for (int k = 0; k < 3; ++k) s[k] = (c[k] + c[3 + k] + c[6 + k]) / 3;
        for (int j = 0; j < 3; ++j) {
          double d = 0;
          for (int k = 0; k < 3; ++k) d += (double{c[3 * j + k]} - s[k]) * (double{c[3 * j + k]} - s[k]);
          radius = std::max(radius, std::sqrt(d));
        }
        s[3] = static_cast<float>(radius * (1 + 1e-5)) + 1e-6f;
      }
    });
    // Each cell's triangles (in the new order), by counting.
    std::fill(cell_start_.begin(), cell_start_.end(), 0);
    const int64_t row = n_[0], slab = int64_t{n_[0]} * n_[1];
    const auto for_cells = [&](int64_t i, auto&& visit) {
      const Cells& r = range[order[i]];
      for (int64_t k = 0; k <= r.more[2]; ++k) {
        for (int64_t j = 0; j <= r.more[1]; ++j) {
          const int64_t c = r.first + k * slab + j * row;
          for (int64_t l = 0; l <= r.more[0]; ++l) visit(c + l);
        }
      }
    };
    for (int64_t i = 0; i < count; ++i) {
      for_cells(i, [&](int64_t c) { ++cell_start_[c + 1]; });
    }
    for (int64_t c = 0; c < cells; ++c) cell_start_[c + 1] += cell_start_[c];
    members_.resize(static_cast<size_t>(cell_start_[cells]));
    for (int64_t i = 0; i < count; ++i) {
      for_cells(i, [&](int64_t c) { members_[cell_start_[c]++] = static_cast<int32_t>(i); });
    }
    for (int64_t c = cells; c > 0; --c) cell_start_[c] = cell_start_[c - 1];
    cell_start_[0] = 0;
  }

  // Distance from p to the nearest triangle. `hint` is a triangle (in the
  // grid's order) near the last query, whose distance bounds the search; it
  // is updated to this query's nearest.
  float Distance(Vec p, int32_t& hint) const {
    float best = Triangle(hint, p);
    int32_t best_index = hint;
    const float q[3] = {p.x, p.y, p.z};
    int32_t centre[3];
    for (int k = 0; k < 3; ++k) centre[k] = Cell(q[k], k);
    float reach = std::sqrt(best);
    const auto visit = [&](int32_t i, int32_t j, int32_t k) {
      const int64_t c = Index(i, j, k);
      for (int32_t m = cell_start_[c]; m < cell_start_[c + 1]; ++m) {
        const int32_t t = members_[m];
        // First against the triangle's bounding sphere.
        const float* s = &sphere_[4 * size_t(t)];
        const float dx = q[0] - s[0], dy = q[1] - s[1], dz = q[2] - s[2];
        const float out = reach + s[3];
        if (dx * dx + dy * dy + dz * dz >= out * out) continue;
        const float e = Triangle(t, p);
        if (e < best) {
          best = e;
          best_index = t;
          reach = std::sqrt(best);
        }
      }
    };
    visit(centre[0], centre[1], centre[2]);
    // Then ring r: the cells r steps from the centre's in the largest of the
    // three directions, where they meet the box of the best distance around
    // p; done when that box lies within the rings seen.
    for (int32_t r = 1;; ++r) {
      const float radius = std::sqrt(best);
      int32_t low[3], high[3];
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        low[k] = Cell(q[k] - radius, k);
        high[k] = Cell(q[k] + radius, k);
        inside = inside && low[k] >= centre[k] - (r - 1) && high[k] <= centre[k] + (r - 1);
        low[k] = std::max(low[k], centre[k] - r);
        high[k] = std::min(high[k], centre[k] + r);
      }
      if (inside) break;
      for (int32_t k = low[2]; k <= high[2]; ++k) {
        const bool k_face = k == centre[2] - r || k == centre[2] + r;
        for (int32_t j = low[1]; j <= high[1]; ++j) {
          if (k_face || j == centre[1] - r || j == centre[1] + r) {
            for (int32_t i = low[0]; i <= high[0]; ++i) visit(i, j, k);
          } else {
            // Inside the ring's cube: only its two x faces.
            if (low[0] == centre[0] - r) visit(low[0], j, k);
            if (high[0] == centre[0] + r) visit(high[0], j, k);
          }
        }
      }
    }
    hint = best_index;
    return std::sqrt(best);
  }

 private:
  static constexpr int64_t kMaxCells = int64_t{1} << 22;

  int32_t Cell(float v, int k) const {
    const float c = std::floor((v - lo_[k]) * inverse_side_);
    return c <= 0 ? 0 : c >= float(n_[k] - 1) ? n_[k] - 1 : static_cast<int32_t>(c);
  }
  int64_t Index(int32_t i, int32_t j, int32_t k) const {
    return (int64_t{k} * n_[1] + j) * n_[0] + i;
  }
  float Triangle(int32_t i, Vec p) const {
    const float* c = &corners_[9 * size_t(i)];
    return Squared_Distance(p, {c[0], c[1], c[2]}, {c[3], c[4], c[5]},
                            {c[6], c[7], c[8]});
  }

  float side_ = 1, inverse_side_ = 1;
  float lo_[3] = {0, 0, 0};
  int32_t n_[3] = {1, 1, 1};
  Large_Vector<int32_t> cell_start_;
  Large_Vector<int32_t> members_;
  Large_Vector<float> corners_;  // 9 per triangle
  Large_Vector<float> sphere_;   // centre and radius of each triangle
};

struct Sum {
  double max = 0, total = 0;
  int64_t count = 0;
};

// One-sided figures for the points that `point_of(i, &p)` makes for i in
// [0, count) (it returns false for an index that is no sample). Summed in
// fixed blocks, in block order: the figures do not depend on the threads.
template <typename Point_Of>
Surface_Distance One_Side(int64_t count, const Triangle_Grid& grid, Point_Of&& point_of) {
  constexpr int64_t kBlock = 4096;
  const int64_t blocks = (count + kBlock - 1) / kBlock;
  std::vector<Sum> sums(static_cast<size_t>(blocks));
  vtkSMPTools::For(0, blocks, 1, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      Sum& sum = sums[block];
      int32_t hint = 0;
      for (int64_t i = block * kBlock; i < std::min(count, (block + 1) * kBlock); ++i) {
        Vec p;
        if (!point_of(i, &p)) continue;
        const double d = grid.Distance(p, hint);
        sum.max = std::max(sum.max, d);
        sum.total += d;
        ++sum.count;
      }
    }
  });
  Surface_Distance result;
  double total = 0;
  for (const Sum& sum : sums) {
    result.max_mm = std::max(result.max_mm, sum.max);
    total += sum.total;
    result.samples += sum.count;
  }
  result.mean_mm = result.samples > 0 ? total / double(result.samples) : 0;
  return result;
}

}  // namespace

Surface_Distance Distance_To(const float* points, int64_t count, const Mesh& surface) {
  if (surface.Triangle_Count() == 0) {
    const double inf = std::numeric_limits<double>::infinity();
    return {inf, inf, count};
  }
  const Triangle_Grid grid(surface);
  return One_Side(count, grid, [&](int64_t i, Vec* p) {
    *p = Vec{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
    return true;
  });
}

Surface_Distance Measure_Distance(const Mesh& model, const Mesh& reference,
                                  const Topology* model_topology) {
  assert(Well_Formed(model) && Well_Formed(reference));
  if (model.Triangle_Count() == 0 || reference.Triangle_Count() == 0) {
    const double inf = std::numeric_limits<double>::infinity();
    return {inf, inf, 0};
  }
  // Model samples: vertices, then per triangle the midpoints of its edges
  // and its centroid. With the topology, an edge with a partner is sampled
  // once, from the side where it runs to the higher vertex.
  const auto has_partner = [&](int64_t h) {
    return model_topology != nullptr && model_topology->partner[h] >= 0;
  };
  const int64_t vertices = static_cast<int64_t>(model.Vertex_Count());
  const int64_t triangles = static_cast<int64_t>(model.Triangle_Count());
  const auto at = [&](int32_t v) {
    const float* p = &model.points[3 * size_t(v)];
    return Vec{p[0], p[1], p[2]};
  };
  // The reference's grid, whose counting passes run on one thread, is built
  // beside the model's grid and the reference's samples.
  std::unique_ptr<Triangle_Grid> to_reference;
  Surface_Distance on_reference;
  vtkSMPTools::For(0, 2, 1, [&](int first, int last) {
    for (int task = first; task < last; ++task) {
      if (task == 0) {
        to_reference = std::make_unique<Triangle_Grid>(reference);
        continue;
      }
      const Triangle_Grid to_model(model);
      on_reference = One_Side(
          static_cast<int64_t>(reference.Vertex_Count()), to_model, [&](int64_t i, Vec* p) {
            const float* q = &reference.points[3 * i];
            *p = Vec{q[0], q[1], q[2]};
            return true;
          });
    }
  });
  const Surface_Distance on_model =
      One_Side(vertices + 4 * triangles, *to_reference, [&](int64_t i, Vec* p) {
        if (i < vertices) {
          *p = at(static_cast<int32_t>(i));
          return true;
        }
        const int64_t t = (i - vertices) / 4, k = (i - vertices) % 4;
        const int32_t* c = &model.triangles[3 * t];
        if (k == 3) {
          *p = (1.0f / 3) * (at(c[0]) + at(c[1]) + at(c[2]));
          return true;
        }
        *p = 0.5f * (at(c[k]) + at(c[(k + 1) % 3]));
        return c[k] < c[(k + 1) % 3] || !has_partner(3 * t + k);
      });
  Surface_Distance result;
  result.max_mm = std::max(on_model.max_mm, on_reference.max_mm);
  result.mean_mm = (on_model.mean_mm + on_reference.mean_mm) / 2;
  result.samples = on_model.samples + on_reference.samples;
  return result;
}

}  // namespace orvex
