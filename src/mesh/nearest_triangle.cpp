#include "mesh/nearest_triangle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/internal/triangle_distance.h"
#include "mesh/large_vector.h"

namespace orvex {
namespace {

using triangle_distance::Squared_Distance;
using triangle_distance::Vec;

// A binary tree of boxes over the triangles, split at the median of their
// centroids along the box's longest side, down to a few triangles a leaf.
class Box_Tree {
 public:
  explicit Box_Tree(const Mesh& mesh) {
    const int32_t count = static_cast<int32_t>(mesh.Triangle_Count());
    std::vector<int32_t> order(static_cast<size_t>(count));
    std::vector<std::array<float, 3>> centre(static_cast<size_t>(count));
    vtkSMPTools::For(0, count, [&](int32_t first, int32_t last) {
      for (int32_t t = first; t < last; ++t) {
        order[t] = t;
        for (int k = 0; k < 3; ++k) {
          float sum = 0;
          for (int c = 0; c < 3; ++c) sum += mesh.points[3 * size_t(mesh.triangles[3 * size_t(t) + c]) + k];
          centre[t][k] = sum / 3;
        }
      }
    });
    struct Task {
      int32_t node, begin, end;
    };
    nodes_.reserve(2 * static_cast<size_t>(count / kLeaf + 1));
    nodes_.emplace_back();
    std::vector<Task> tasks = {{0, 0, count}};
    while (!tasks.empty()) {
      const Task task = tasks.back();
      tasks.pop_back();
      Node& node = nodes_[task.node];
      float lo[3], hi[3];
      for (int k = 0; k < 3; ++k) {
        node.lo[k] = lo[k] = std::numeric_limits<float>::infinity();
        node.hi[k] = hi[k] = -lo[k];
      }
      for (int32_t i = task.begin; i < task.end; ++i) {
        const int32_t t = order[i];
        for (int c = 0; c < 3; ++c) {
          const float* p = &mesh.points[3 * size_t(mesh.triangles[3 * size_t(t) + c])];
          for (int k = 0; k < 3; ++k) {
            node.lo[k] = std::min(node.lo[k], p[k]);
            node.hi[k] = std::max(node.hi[k], p[k]);
          }
        }
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], centre[t][k]);
          hi[k] = std::max(hi[k], centre[t][k]);
        }
      }
      if (task.end - task.begin <= kLeaf) {
        node.first = task.begin;
        node.count = task.end - task.begin;
        continue;
      }
      int axis = 0;
      for (int k = 1; k < 3; ++k) {
        if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
      }
      const int32_t middle = task.begin + (task.end - task.begin) / 2;
      std::nth_element(order.begin() + task.begin, order.begin() + middle,
                       order.begin() + task.end, [&](int32_t a, int32_t b) {
                         return centre[a][axis] < centre[b][axis];
                       });
      const int32_t left = static_cast<int32_t>(nodes_.size());
      node.first = left;
      node.count = 0;
      nodes_.emplace_back();
      nodes_.emplace_back();
      tasks.push_back({left, task.begin, middle});
      tasks.push_back({left + 1, middle, task.end});
    }
    // The corners of the triangles in leaf order, read in one run.
    corners_.resize(9 * static_cast<size_t>(count));
    vtkSMPTools::For(0, count, [&](int32_t first, int32_t last) {
      for (int32_t i = first; i < last; ++i) {
        for (int c = 0; c < 3; ++c) {
          const float* p = &mesh.points[3 * size_t(mesh.triangles[3 * size_t(order[i]) + c])];
          std::copy(p, p + 3, &corners_[9 * size_t(i) + 3 * c]);
        }
      }
    });
  }

  // Squared distance from p to the nearest triangle; `hint` a triangle (in
  // leaf order) near p, which becomes p's nearest.
  float Squared(Vec p, int32_t& hint) const {
    float best = Triangle(hint, p);
    int32_t best_index = hint;
    int32_t stack[128];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
      const Node& node = nodes_[stack[--depth]];
      if (Box(node, p) >= best) continue;
      if (node.count > 0) {
        for (int32_t i = node.first; i < node.first + node.count; ++i) {
          const float d = Triangle(i, p);
          if (d < best) {
            best = d;
            best_index = i;
          }
        }
        continue;
      }
      // The nearer child on top.
      const float a = Box(nodes_[node.first], p), b = Box(nodes_[node.first + 1], p);
      if (a < b) {
        if (b < best) stack[depth++] = node.first + 1;
        if (a < best) stack[depth++] = node.first;
      } else {
        if (a < best) stack[depth++] = node.first;
        if (b < best) stack[depth++] = node.first + 1;
      }
    }
    hint = best_index;
    return best;
  }

 private:
  static constexpr int32_t kLeaf = 4;

  struct Node {
    float lo[3], hi[3];
    int32_t first = 0;  // a leaf's first triangle, or the left child
    int32_t count = 0;  // a leaf's triangles; 0 for a node with children
  };

  static float Box(const Node& node, Vec p) {
    const float q[3] = {p.x, p.y, p.z};
    float d = 0;
    for (int k = 0; k < 3; ++k) {
      const float e = std::max({node.lo[k] - q[k], 0.0f, q[k] - node.hi[k]});
      d += e * e;
    }
    return d;
  }
  float Triangle(int32_t i, Vec p) const {
    const float* c = &corners_[9 * size_t(i)];
    return Squared_Distance(p, {c[0], c[1], c[2]}, {c[3], c[4], c[5]}, {c[6], c[7], c[8]});
  }

  std::vector<Node> nodes_;
  Large_Vector<float> corners_;
};

}  // namespace

void Nearest_Distances(const float* points, int64_t count, const Mesh& surface,
                       float* distances) {
  if (surface.Triangle_Count() == 0) {
    std::fill(distances, distances + count, std::numeric_limits<float>::infinity());
    return;
  }
  const Box_Tree tree(surface);
  constexpr int64_t kBlock = 4096;
  vtkSMPTools::For(0, count, kBlock, [&](int64_t first, int64_t last) {
    int32_t hint = 0;
    for (int64_t i = first; i < last; ++i) {
      const float* p = &points[3 * i];
      distances[i] = std::sqrt(tree.Squared(Vec{p[0], p[1], p[2]}, hint));
    }
  });
}

}  // namespace orvex
