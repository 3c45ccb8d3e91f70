#include "mesh/nearest_triangle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/internal/spatial_order.h"
#include "mesh/internal/triangle_distance.h"
#include "mesh/large_vector.h"
#include "mesh/measure.h"

namespace orvex {
namespace {

using triangle_distance::Squared_Distance;
using triangle_distance::Vec;

// A complete binary tree of boxes over the triangles in the order of their
// centroids along a Morton curve: leaves of a few neighbouring triangles,
// each node the box of its two children (node n's are 2n and 2n + 1, the
// root 1, the leaves from `first_leaf_` on). Built in linear passes and a
// sort, all on every thread; a median split at every level cost four times
// as much on a million triangles and searched no faster.
class Box_Tree {
 public:
  explicit Box_Tree(const Mesh& mesh) {
    const int64_t count = static_cast<int64_t>(mesh.Triangle_Count());
    const auto corner = [&](int64_t t, int c) {
      return &mesh.points[3 * size_t(mesh.triangles[3 * size_t(t) + c])];
    };
    const std::array<float, 6> bounds = Point_Bounds(mesh);
    float scale[3];
    for (int k = 0; k < 3; ++k) {
      const float extent = bounds[2 * k + 1] - bounds[2 * k];
      scale[k] = extent > 0 ? 1023.0f / extent : 0.0f;
    }
    std::vector<uint64_t> order(static_cast<size_t>(count));
    vtkSMPTools::For(0, count, [&](int64_t first, int64_t last) {
      for (int64_t t = first; t < last; ++t) {
        uint32_t q[3];
        for (int k = 0; k < 3; ++k) {
          const float centre = (corner(t, 0)[k] + corner(t, 1)[k] + corner(t, 2)[k]) / 3;
          q[k] = static_cast<uint32_t>(
              std::clamp((centre - bounds[2 * k]) * scale[k], 0.0f, 1023.0f));
        }
        const uint32_t code = Morton(q[0], q[1], q[2]);
        order[t] = uint64_t{code} << 32 | static_cast<uint32_t>(t);
      }
    });
    vtkSMPTools::Sort(order.begin(), order.end());

    leaves_ = (count + kLeaf - 1) / kLeaf;
    first_leaf_ = 1;
    while (first_leaf_ < leaves_) first_leaf_ *= 2;
    count_ = count;
    corners_.resize(9 * static_cast<size_t>(count));
    boxes_.resize(2 * static_cast<size_t>(first_leaf_));
    vtkSMPTools::For(0, first_leaf_, [&](int64_t first, int64_t last) {
      for (int64_t leaf = first; leaf < last; ++leaf) {
        Box& box = boxes_[first_leaf_ + leaf];
        box = Box();
        for (int64_t i = leaf * kLeaf; i < std::min(count, (leaf + 1) * kLeaf); ++i) {
          const int64_t t = static_cast<int64_t>(order[i] & 0xFFFFFFFFu);
          for (int c = 0; c < 3; ++c) {
            const float* p = corner(t, c);
            std::copy(p, p + 3, &corners_[9 * size_t(i) + 3 * c]);
            box.Add(p);
          }
        }
      }
    });
    // Each level from the boxes of the one below.
    for (int64_t level = first_leaf_ / 2; level >= 1; level /= 2) {
      vtkSMPTools::For(level, 2 * level, [&](int64_t first, int64_t last) {
        for (int64_t n = first; n < last; ++n) {
          boxes_[n] = boxes_[2 * n];
          boxes_[n].Add(boxes_[2 * n + 1]);
        }
      });
    }
  }

  // Squared distance from p to the nearest triangle; `hint` a triangle (in
  // the tree's order) near p, which becomes p's nearest.
  float Squared(Vec p, int64_t& hint) const {
    float best = Triangle(hint, p);
    int64_t best_index = hint;
    int64_t stack[2 * 64];
    int depth = 0;
    stack[depth++] = 1;
    while (depth > 0) {
      const int64_t n = stack[--depth];
      if (boxes_[n].Distance(p) >= best) continue;
      if (n >= first_leaf_) {
        const int64_t leaf = n - first_leaf_;
        for (int64_t i = leaf * kLeaf; i < std::min(count_, (leaf + 1) * kLeaf); ++i) {
          const float d = Triangle(i, p);
          if (d < best) {
            best = d;
            best_index = i;
          }
        }
        continue;
      }
      // The nearer child on top.
      const float a = boxes_[2 * n].Distance(p), b = boxes_[2 * n + 1].Distance(p);
      const int64_t near = a < b ? 2 * n : 2 * n + 1;
      if (std::max(a, b) < best) stack[depth++] = near ^ 1;
      if (std::min(a, b) < best) stack[depth++] = near;
    }
    hint = best_index;
    return best;
  }

 private:
  static constexpr int64_t kLeaf = 4;

  struct Box {
    float lo[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                   std::numeric_limits<float>::infinity()};
    float hi[3] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                   -std::numeric_limits<float>::infinity()};
    void Add(const float* p) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    }
    void Add(const Box& b) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], b.lo[k]);
        hi[k] = std::max(hi[k], b.hi[k]);
      }
    }
    // Squared distance from p to the box: infinite for an empty one.
    float Distance(Vec p) const {
      if (!(lo[0] <= hi[0])) return std::numeric_limits<float>::infinity();
      const float q[3] = {p.x, p.y, p.z};
      float d = 0;
      for (int k = 0; k < 3; ++k) {
        const float e = std::max({lo[k] - q[k], 0.0f, q[k] - hi[k]});
        d += e * e;
      }
      return d;
    }
  };

  float Triangle(int64_t i, Vec p) const {
    const float* c = &corners_[9 * size_t(i)];
    return Squared_Distance(p, {c[0], c[1], c[2]}, {c[3], c[4], c[5]}, {c[6], c[7], c[8]});
  }

  int64_t count_ = 0, leaves_ = 0, first_leaf_ = 1;
  Large_Vector<float> corners_;
  Large_Vector<Box> boxes_;
};

}  // namespace

void Nearest_Distances(const float* points, int64_t count, const Mesh& surface,
                       float* distances) {
  if (count == 0) return;
  if (surface.Triangle_Count() == 0) {
    std::fill(distances, distances + count, std::numeric_limits<float>::infinity());
    return;
  }
  const Box_Tree tree(surface);
  constexpr int64_t kBlock = 4096;
  vtkSMPTools::For(0, count, kBlock, [&](int64_t first, int64_t last) {
    int64_t hint = 0;
    for (int64_t i = first; i < last; ++i) {
      const float* p = &points[3 * i];
      distances[i] = std::sqrt(tree.Squared(Vec{p[0], p[1], p[2]}, hint));
    }
  });
}

}  // namespace orvex
