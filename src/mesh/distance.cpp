#include "mesh/distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <vtkSMPThreadLocal.h>
#include <vtkSMPTools.h>

#include "mesh/topology.h"

namespace orvex {
namespace {

struct Vec {
  float x, y, z;
};
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec operator*(float s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
inline float Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Squared distance from p to triangle abc (closest-point by Voronoi regions).
float Squared_Distance(Vec p, Vec a, Vec b, Vec c) {
  const Vec ab = b - a, ac = c - a, ap = p - a;
  const float d1 = Dot(ab, ap), d2 = Dot(ac, ap);
  Vec q;
  if (d1 <= 0 && d2 <= 0) {
    q = a;
  } else {
    const Vec bp = p - b;
    const float d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) {
      q = b;
    } else {
      const float vc = d1 * d4 - d3 * d2;
      if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        q = a + (d1 / (d1 - d3)) * ab;
      } else {
        const Vec cp = p - c;
        const float d5 = Dot(ab, cp), d6 = Dot(ac, cp);
        if (d6 >= 0 && d5 <= d6) {
          q = c;
        } else {
          const float vb = d5 * d2 - d1 * d6;
          if (vb <= 0 && d2 >= 0 && d6 <= 0) {
            q = a + (d2 / (d2 - d6)) * ac;
          } else {
            const float va = d3 * d6 - d5 * d4;
            if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
              q = b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b);
            } else {
              const float denom = 1 / (va + vb + vc);
              q = a + (vb * denom) * ab + (vc * denom) * ac;
            }
          }
        }
      }
    }
  }
  const Vec d = p - q;
  return Dot(d, d);
}

// A bounding-volume hierarchy over the triangles of a surface, for nearest
// triangle queries. Nodes split their triangles at the median centroid along
// the longest axis; leaves hold up to four, their corners copied in leaf
// order so a query reads them in one run.
class Triangle_Tree {
 public:
  explicit Triangle_Tree(const Mesh& mesh) {
    const int32_t count = static_cast<int32_t>(mesh.Triangle_Count());
    std::vector<int32_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::vector<Vec> centre(static_cast<size_t>(count));
    const auto at = [&](int32_t v) {
      const float* p = &mesh.points[3 * size_t(v)];
      return Vec{p[0], p[1], p[2]};
    };
    for (int32_t t = 0; t < count; ++t) {
      const int32_t* c = &mesh.triangles[3 * size_t(t)];
      centre[t] = (1.0f / 3) * (at(c[0]) + at(c[1]) + at(c[2]));
    }
    nodes_.reserve(2 * size_t(count) / kLeaf + 2);
    nodes_.emplace_back();
    Build(0, order.data(), 0, count, centre, mesh);
    corners_.resize(9 * size_t(count));
    for (int32_t i = 0; i < count; ++i) {
      const int32_t* c = &mesh.triangles[3 * size_t(order[i])];
      for (int k = 0; k < 3; ++k) {
        const Vec p = at(c[k]);
        corners_[9 * size_t(i) + 3 * k] = p.x;
        corners_[9 * size_t(i) + 3 * k + 1] = p.y;
        corners_[9 * size_t(i) + 3 * k + 2] = p.z;
      }
    }
  }

  // Distance from p to the nearest triangle. `hint` is a triangle (in leaf
  // order) near the last query, whose distance bounds the search; it is
  // updated to this query's nearest.
  float Distance(Vec p, int32_t& hint) const {
    float best = Triangle(hint, p);
    int32_t best_index = hint;
    int32_t stack[64];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const Node& node = nodes_[stack[--top]];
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
      // Nearer child last, so it is taken first.
      const int32_t a = node.first, b = node.first + 1;
      const float da = Box(nodes_[a], p), db = Box(nodes_[b], p);
      if (da < db) {
        if (db < best) stack[top++] = b;
        stack[top++] = a;
      } else {
        if (da < best) stack[top++] = a;
        stack[top++] = b;
      }
    }
    hint = best_index;
    return std::sqrt(best);
  }

 private:
  static constexpr int32_t kLeaf = 4;
  struct Node {
    float lo[3], hi[3];
    int32_t first = 0;  // leaf: first triangle; inner: first of two children
    int32_t count = 0;  // triangles of a leaf; 0 for an inner node
  };

  void Build(int32_t index, int32_t* order, int32_t begin, int32_t end,
             const std::vector<Vec>& centre, const Mesh& mesh) {
    Node node;
    for (int k = 0; k < 3; ++k) {
      node.lo[k] = std::numeric_limits<float>::infinity();
      node.hi[k] = -node.lo[k];
    }
    float clo[3] = {node.lo[0], node.lo[1], node.lo[2]};
    float chi[3] = {node.hi[0], node.hi[1], node.hi[2]};
    for (int32_t i = begin; i < end; ++i) {
      const int32_t* c = &mesh.triangles[3 * size_t(order[i])];
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
          const float v = mesh.points[3 * size_t(c[j]) + k];
          node.lo[k] = std::min(node.lo[k], v);
          node.hi[k] = std::max(node.hi[k], v);
        }
      }
      const float q[3] = {centre[order[i]].x, centre[order[i]].y, centre[order[i]].z};
      for (int k = 0; k < 3; ++k) {
        clo[k] = std::min(clo[k], q[k]);
        chi[k] = std::max(chi[k], q[k]);
      }
    }
    if (end - begin <= kLeaf) {
      node.first = begin;
      node.count = end - begin;
      nodes_[index] = node;
      return;
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
      if (chi[k] - clo[k] > chi[axis] - clo[axis]) axis = k;
    }
    const int32_t middle = begin + (end - begin) / 2;
    std::nth_element(order + begin, order + middle, order + end,
                     [&](int32_t a, int32_t b) {
                       const Vec& u = centre[a];
                       const Vec& v = centre[b];
                       return axis == 0 ? u.x < v.x : axis == 1 ? u.y < v.y : u.z < v.z;
                     });
    node.first = static_cast<int32_t>(nodes_.size());
    nodes_[index] = node;
    nodes_.emplace_back();
    nodes_.emplace_back();
    Build(node.first, order, begin, middle, centre, mesh);
    Build(node.first + 1, order, middle, end, centre, mesh);
  }

  // Squared distance from p to a node's box.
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
    return Squared_Distance(p, {c[0], c[1], c[2]}, {c[3], c[4], c[5]},
                            {c[6], c[7], c[8]});
  }

  std::vector<Node> nodes_;
  std::vector<float> corners_;
};

struct Sum {
  double max = 0, total = 0;
};

// One-sided figures for points made by `point(i, out)` for i in [0, count).
template <typename Point_Of>
Surface_Distance One_Side(int64_t count, const Triangle_Tree& tree, Point_Of&& point_of) {
  vtkSMPThreadLocal<Sum> sums;
  vtkSMPTools::For(0, count, 4096, [&](int64_t first, int64_t last) {
    Sum& sum = sums.Local();
    int32_t hint = 0;
    for (int64_t i = first; i < last; ++i) {
      const double d = tree.Distance(point_of(i), hint);
      sum.max = std::max(sum.max, d);
      sum.total += d;
    }
  });
  Surface_Distance result;
  double total = 0;
  for (const Sum& sum : sums) {
    result.max_mm = std::max(result.max_mm, sum.max);
    total += sum.total;
  }
  result.mean_mm = count > 0 ? total / double(count) : 0;
  result.samples = count;
  return result;
}

}  // namespace

Surface_Distance Distance_To(const float* points, int64_t count, const Mesh& surface) {
  if (surface.Triangle_Count() == 0) {
    const double inf = std::numeric_limits<double>::infinity();
    return {inf, inf, count};
  }
  const Triangle_Tree tree(surface);
  return One_Side(count, tree, [&](int64_t i) {
    return Vec{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
  });
}

Surface_Distance Measure_Distance(const Mesh& model, const Mesh& reference) {
  if (model.Triangle_Count() == 0 || reference.Triangle_Count() == 0) {
    const double inf = std::numeric_limits<double>::infinity();
    return {inf, inf, 0};
  }
  // Model samples: vertices, then per triangle the midpoints of its edges
  // (each edge's from both sides) and its centroid.
  const int64_t vertices = static_cast<int64_t>(model.Vertex_Count());
  const int64_t triangles = static_cast<int64_t>(model.Triangle_Count());
  const auto at = [&](int32_t v) {
    const float* p = &model.points[3 * size_t(v)];
    return Vec{p[0], p[1], p[2]};
  };
  const Triangle_Tree to_reference(reference);
  const Surface_Distance on_model =
      One_Side(vertices + 4 * triangles, to_reference, [&](int64_t i) {
        if (i < vertices) return at(static_cast<int32_t>(i));
        const int64_t t = (i - vertices) / 4, k = (i - vertices) % 4;
        const int32_t* c = &model.triangles[3 * t];
        if (k == 3) return (1.0f / 3) * (at(c[0]) + at(c[1]) + at(c[2]));
        return 0.5f * (at(c[k]) + at(c[(k + 1) % 3]));
      });
  const Triangle_Tree to_model(model);
  const Surface_Distance on_reference = One_Side(
      static_cast<int64_t>(reference.Vertex_Count()), to_model, [&](int64_t i) {
        const float* p = &reference.points[3 * i];
        return Vec{p[0], p[1], p[2]};
      });
  Surface_Distance result;
  result.max_mm = std::max(on_model.max_mm, on_reference.max_mm);
  result.mean_mm = (on_model.mean_mm + on_reference.mean_mm) / 2;
  result.samples = on_model.samples + on_reference.samples;
  return result;
}

}  // namespace orvex
