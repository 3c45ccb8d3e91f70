#include "mesh/intersections.h"

#include <cassert>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstdio>

#include <vtkSMPTools.h>

#include "mesh/internal/exact_predicates.h"

namespace orvex {
namespace {

using exact::Orient2d;
using exact::Orient3d;
using Point = const float*;

bool Degenerate(Point a, Point b, Point c) {
  return Orient2d(a, b, c, 0) == 0 && Orient2d(a, b, c, 1) == 0 &&
         Orient2d(a, b, c, 2) == 0;
}

// An axis along which the triangle (of nonzero area) projects with nonzero
// area: the projection is then one to one on the triangle's plane, and a
// question about points in that plane can be asked in two dimensions.
int Projection_Axis(Point a, Point b, Point c) {
  for (int axis = 0; axis < 3; ++axis) {
    if (Orient2d(a, b, c, axis) != 0) return axis;
  }
  return 2;
}

// p, collinear with c and d in the projection, lies between them.
bool Between(Point c, Point d, Point p, int axis) {
  for (int k : {(axis + 1) % 3, (axis + 2) % 3}) {
    if (p[k] < std::min(c[k], d[k]) || p[k] > std::max(c[k], d[k])) return false;
  }
  return true;
}

// Closed segments [a, b] and [c, d] of one plane, projected along `axis`.
bool Segments_Meet_2d(Point a, Point b, Point c, Point d, int axis) {
  const int ca = Orient2d(c, d, a, axis), cb = Orient2d(c, d, b, axis);
  const int ac = Orient2d(a, b, c, axis), ad = Orient2d(a, b, d, axis);
  if (ca * cb < 0 && ac * ad < 0) return true;
  return (ca == 0 && Between(c, d, a, axis)) || (cb == 0 && Between(c, d, b, axis)) ||
         (ac == 0 && Between(a, b, c, axis)) || (ad == 0 && Between(a, b, d, axis));
}

// x lies in the closed triangle p, q, r of its plane.
bool Inside_2d(Point x, Point p, Point q, Point r, int axis) {
  const int s = Orient2d(p, q, r, axis);
  return s * Orient2d(p, q, x, axis) >= 0 && s * Orient2d(q, r, x, axis) >= 0 &&
         s * Orient2d(r, p, x, axis) >= 0;
}

// The closed segment [a, b] meets the closed triangle p, q, r (of nonzero
// area).
bool Segment_Meets_Triangle(Point a, Point b, Point p, Point q, Point r) {
  const int sa = Orient3d(p, q, r, a), sb = Orient3d(p, q, r, b);
  if (sa * sb > 0) return false;
  if (sa == 0 && sb == 0) {
    const int axis = Projection_Axis(p, q, r);
    return Inside_2d(a, p, q, r, axis) || Inside_2d(b, p, q, r, axis) ||
           Segments_Meet_2d(a, b, p, q, axis) || Segments_Meet_2d(a, b, q, r, axis) ||
           Segments_Meet_2d(a, b, r, p, axis);
  }
  // The segment reaches the plane at one point: inside when the line
  // through a and b passes each edge of the triangle on the same side.
  const int u = Orient3d(a, b, p, q), v = Orient3d(a, b, q, r), w = Orient3d(a, b, r, p);
  return (u >= 0 && v >= 0 && w >= 0) || (u <= 0 && v <= 0 && w <= 0);
}

// Two triangles with no vertex in common (not certainly apart). Their
// intersection, when there is one, holds a point of an edge of one of them.
// Whether two triangles are certainly apart, in doubles: along the normal
// of either's plane, or along the normal of one of its edges within its
// plane, the other lies beyond a margin a thousand times the rounding of
// the sums (projections relative to one corner, each off by at most a few
// units of the last place of the normal's length times the farthest
// corner's distance). Most pairs of neighbouring triangles that share no
// vertex are settled here, those of one plane included (flat stretches of
// a voxel surface), before any exact test.
bool Apart_For_Sure(const Point s[3], const Point t[3]) {
  double p[6][3];  // s's corners, then t's, relative to s's first
  double reach = 0;
  for (int i = 0; i < 6; ++i) {
    const Point q = i < 3 ? s[i] : t[i - 3];
    for (int k = 0; k < 3; ++k) {
      p[i][k] = double{q[k]} - s[0][k];
      reach = std::max(reach, std::abs(p[i][k]));
    }
  }
  const auto cross = [](const double* a, const double* b, double* n) {
    n[0] = a[1] * b[2] - a[2] * b[1];
    n[1] = a[2] * b[0] - a[0] * b[2];
    n[2] = a[0] * b[1] - a[1] * b[0];
  };
  const auto apart_along = [&](const double* n) {
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (int i = 0; i < 6; ++i) {
      const double x = n[0] * p[i][0] + n[1] * p[i][1] + n[2] * p[i][2];
      lo[i / 3] = std::min(lo[i / 3], x);
      hi[i / 3] = std::max(hi[i / 3], x);
    }
    const double margin = 1e-12 * (std::abs(n[0]) + std::abs(n[1]) + std::abs(n[2])) * reach;
    return hi[0] + margin < lo[1] || hi[1] + margin < lo[0];
  };
  for (int which = 0; which < 2; ++which) {
    double e[3][3], normal[3];
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) e[j][k] = p[3 * which + (j + 1) % 3][k] - p[3 * which + j][k];
    }
    cross(e[0], e[1], normal);
    if (apart_along(normal)) return true;
    for (int j = 0; j < 3; ++j) {
      double across[3];
      cross(normal, e[j], across);
      if (apart_along(across)) return true;
    }
  }
  return false;
}

bool Disjoint_Pair_Meets(const Point s[3], const Point t[3]) {
  int above = 0, below = 0;
  for (int i = 0; i < 3; ++i) {
    const int side = Orient3d(s[0], s[1], s[2], t[i]);
    above += side > 0, below += side < 0;
  }
  if (above == 3 || below == 3) return false;
  int above_t = 0, below_t = 0;
  for (int i = 0; i < 3; ++i) {
    const int side = Orient3d(t[0], t[1], t[2], s[i]);
    above_t += side > 0, below_t += side < 0;
  }
  if (above_t == 3 || below_t == 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (Segment_Meets_Triangle(s[i], s[(i + 1) % 3], t[0], t[1], t[2]) ||
        Segment_Meets_Triangle(t[i], t[(i + 1) % 3], s[0], s[1], s[2])) {
      return true;
    }
  }
  return false;
}

struct Box {
  float lo[3], hi[3];
};

Box Box_Of(const float* x, const int32_t* corner) {
  Box box;
  const float* p = &x[3 * size_t(corner[0])];
  for (int k = 0; k < 3; ++k) box.lo[k] = box.hi[k] = p[k];
  for (int j = 1; j < 3; ++j) {
    p = &x[3 * size_t(corner[j])];
    for (int k = 0; k < 3; ++k) {
      box.lo[k] = std::min(box.lo[k], p[k]);
      box.hi[k] = std::max(box.hi[k], p[k]);
    }
  }
  return box;
}

bool Overlap(const Box& a, const Box& b) {
  return a.lo[0] <= b.hi[0] && b.lo[0] <= a.hi[0] && a.lo[1] <= b.hi[1] &&
         b.lo[1] <= a.hi[1] && a.lo[2] <= b.hi[2] && b.lo[2] <= a.hi[2];
}

// Whether the triangles around v are shown to meet one another only at v
// and along their shared edges: they form one closed fan (each edge at v
// manifold), every one of them projects counter-clockwise onto the plane
// across the sum of their normals, and there their angles at v add up to
// one turn. Their projections then lie in sectors around v that meet only
// along the rays of shared edges, and the projection is one to one on each
// triangle. The turns are counted by the legs that cross one ray from v.
// Each triangle's angle at v is kept above 1e-6 radians and its normal
// within 89.4 degrees of the sum, so every projected angle is above 1e-8
// radians: far above the rounding of the products (1e-15), which can then
// only move a leg's side of the ray where no step's both legs lie, and the
// count never depends on rounding.
bool Clean_Fan(const Mesh& mesh, const Topology& topology, int32_t v) {
  if (!Interior_Vertex(mesh, topology, v)) return false;
  const float* x = mesh.points.data();
  const float* o = &x[3 * size_t(v)];
  const int32_t begin = topology.out_start[v], end = topology.out_start[v + 1];
  const auto legs = [&](int32_t h, double e[3], double f[3]) {
    const float* a = &x[3 * size_t(mesh.triangles[Next_Half_Edge(h)])];
    const float* b = &x[3 * size_t(mesh.triangles[Prev_Half_Edge(h)])];
    for (int k = 0; k < 3; ++k) e[k] = double{a[k]} - o[k], f[k] = double{b[k]} - o[k];
  };
  const auto cross = [](const double e[3], const double f[3], double n[3]) {
    n[0] = e[1] * f[2] - e[2] * f[1];
    n[1] = e[2] * f[0] - e[0] * f[2];
    n[2] = e[0] * f[1] - e[1] * f[0];
  };
  const auto dot = [](const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  double sum[3] = {0, 0, 0};
  for (int32_t i = begin; i < end; ++i) {
    double e[3], f[3], n[3];
    legs(topology.out[i], e, f);
    cross(e, f, n);
    for (int k = 0; k < 3; ++k) sum[k] += n[k];
  }
  const double sum2 = dot(sum, sum);
  if (!(sum2 > 0)) return false;
  // A direction across the sum: the ray's side is the sign along it.
  double u[3] = {0, 0, 0}, w[3];
  u[std::abs(sum[0]) * std::abs(sum[0]) < 0.25 * sum2 ? 0 : 1] = 1;
  cross(sum, u, w);
  int crossings = 0;
  for (int32_t i = begin; i < end; ++i) {
    double e[3], f[3], n[3];
    legs(topology.out[i], e, f);
    cross(e, f, n);
    const double n2 = dot(n, n), along = dot(n, sum);
    if (!(n2 > 1e-12 * dot(e, e) * dot(f, f)) || !(along > 0) ||
        !(along * along > 1e-4 * n2 * sum2)) {
      return false;
    }
    crossings += dot(e, w) < 0 && dot(f, w) >= 0;
  }
  return crossings == 1;
}

}  // namespace

bool Triangles_Intersect(const Mesh& mesh, int32_t s, int32_t t) {
  const int32_t* a = &mesh.triangles[3 * size_t(s)];
  const int32_t* b = &mesh.triangles[3 * size_t(t)];
  const float* x = mesh.points.data();
  Point p[3], q[3];
  for (int k = 0; k < 3; ++k) {
    p[k] = &x[3 * size_t(a[k])];
    q[k] = &x[3 * size_t(b[k])];
  }
  int shared = 0, at_a[3], at_b[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (a[i] == b[j]) at_a[shared] = i, at_b[shared] = j, ++shared;
    }
  }
  if (shared == 0 && Apart_For_Sure(p, q)) return false;
  if (Degenerate(p[0], p[1], p[2]) || Degenerate(q[0], q[1], q[2])) return false;
  switch (shared) {
    case 0:
      return Disjoint_Pair_Meets(p, q);
    case 1: {
      // Only at the shared vertex, unless the edge across from it in one
      // triangle meets the other: the two meet the line their planes share
      // (or, in one plane, a ray in both angles) in segments from that
      // vertex, the shorter ending on its triangle's far edge.
      const int i = at_a[0], j = at_b[0];
      return Segment_Meets_Triangle(p[(i + 1) % 3], p[(i + 2) % 3], q[0], q[1], q[2]) ||
             Segment_Meets_Triangle(q[(j + 1) % 3], q[(j + 2) % 3], p[0], p[1], p[2]);
    }
    case 2: {
      // Along the shared edge only, unless both lie in one plane on the
      // same side of it (folded onto each other).
      const int i = 3 - at_a[0] - at_a[1], j = 3 - at_b[0] - at_b[1];
      Point u = p[at_a[0]], v = p[at_a[1]];
      if (Orient3d(u, v, p[i], q[j]) != 0) return false;
      const int axis = Projection_Axis(u, v, p[i]);
      return Orient2d(u, v, p[i], axis) == Orient2d(u, v, q[j], axis);
    }
    default:
      return true;
  }
}

Intersection_Finder::Intersection_Finder(const Mesh& mesh, const Topology& topology,
                                         const float* other_points)
    : topology_(topology) {
  assert(Well_Formed(mesh));
  assert(topology.out.size() == mesh.triangles.size() && "the mesh's own out lists");
  const int64_t count = static_cast<int64_t>(mesh.Triangle_Count());
  const int32_t* corner = mesh.triangles.data();
  const auto box_of = [&](int64_t t) {
    Box box = Box_Of(mesh.points.data(), &corner[3 * t]);
    if (other_points != nullptr) {
      const Box other = Box_Of(other_points, &corner[3 * t]);
      for (int k = 0; k < 3; ++k) {
        box.lo[k] = std::min(box.lo[k], other.lo[k]);
        box.hi[k] = std::max(box.hi[k], other.hi[k]);
      }
    }
    return box;
  };
  // Bounds, and the mean size of a box, in fixed blocks.
  constexpr int64_t kBlock = 1 << 14;
  const int64_t blocks = (count + kBlock - 1) / kBlock;
  struct Part {
    Box bounds;
    double size = 0;
  };
  std::vector<Part> parts(static_cast<size_t>(blocks));
  vtkSMPTools::For(int64_t{0}, blocks, int64_t{1}, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      Part& part = parts[block];
      for (int k = 0; k < 3; ++k) {
        part.bounds.lo[k] = std::numeric_limits<float>::infinity();
        part.bounds.hi[k] = -part.bounds.lo[k];
      }
      for (int64_t t = block * kBlock; t < std::min(count, (block + 1) * kBlock); ++t) {
        const Box box = box_of(t);
        double size = 0;
        for (int k = 0; k < 3; ++k) {
          part.bounds.lo[k] = std::min(part.bounds.lo[k], box.lo[k]);
          part.bounds.hi[k] = std::max(part.bounds.hi[k], box.hi[k]);
          size = std::max(size, double{box.hi[k]} - box.lo[k]);
        }
        part.size += size;
      }
    }
  });
  if (count == 0) return;
  double lo[3], hi[3], size = 0;
  for (int k = 0; k < 3; ++k) {
    lo[k] = std::numeric_limits<double>::infinity();
    hi[k] = -lo[k];
  }
  for (const Part& part : parts) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], double{part.bounds.lo[k]});
      hi[k] = std::max(hi[k], double{part.bounds.hi[k]});
    }
    size += part.size;
  }
  // Cells about the size of a mean box, larger where there would be more
  // than two a triangle; at most 30000 along an axis.
  // Boxes that span both ends of a move get cells twice their mean size:
  // measured on the 10 million triangles of a 100-structure label map, the
  // filing took 0.09 s instead of 0.26 and 150 MiB less, the search the
  // same time.
  const double scale = other_points != nullptr ? 2 : 1;
  double side = std::max(scale * size / double(count), 1e-6);
  for (int k = 0; k < 3; ++k) side = std::max(side, (hi[k] - lo[k]) / 30000);
  const double most = std::max(64.0, 2.0 * double(count));
  const auto cells_for = [&](double s) {
    double cells = 1;
    for (int k = 0; k < 3; ++k) cells *= std::floor((hi[k] - lo[k]) / s) + 1;
    return cells;
  };
  while (cells_for(side) > most) side *= 1.25;
  inverse_side_ = static_cast<float>(1 / side);
  for (int k = 0; k < 3; ++k) {
    origin_[k] = static_cast<float>(lo[k]);
    n_[k] = static_cast<int32_t>(std::floor((hi[k] - lo[k]) / side)) + 1;
  }
  const auto cell = [&](float value, int k) {
    return std::clamp(static_cast<int32_t>((value - origin_[k]) * inverse_side_), 0, n_[k] - 1);
  };
  // A triangle's box in cells: the first and the last along x, y, z;
  // found again in each pass rather than held (the filing's peak).
  struct Cells {
    int32_t low[3], high[3];
  };
  const auto cells_of = [&](int64_t t) {
    const Box box = box_of(t);
    Cells r;
    for (int k = 0; k < 3; ++k) {
      r.low[k] = cell(box.lo[k], k);
      r.high[k] = cell(box.hi[k], k);
    }
    return r;
  };
  // Each cell's triangles, counted and filed on all threads (the order
  // within a cell does not matter: pairs come out sorted).
  const int64_t cells = int64_t{n_[0]} * n_[1] * n_[2];
  cell_start_.resize(static_cast<size_t>(cells) + 1);  // zeros
  // Visits each cell of a box with the axes along which the box starts
  // there (bits 0 to 2).
  const auto each_cell = [&](const Cells& r, auto&& visit) {
    for (int z = r.low[2]; z <= r.high[2]; ++z) {
      for (int y = r.low[1]; y <= r.high[1]; ++y) {
        const int64_t row = (int64_t{z} * n_[1] + y) * n_[0];
        const int yz = (y == r.low[1]) << 1 | (z == r.low[2]) << 2;
        for (int x = r.low[0]; x <= r.high[0]; ++x) {
          visit(row + x, yz | (x == r.low[0]));
        }
      }
    }
  };
  int32_t* start = cell_start_.data();
  vtkSMPTools::For(int64_t{0}, count, kBlock, [&](int64_t first, int64_t last) {
    for (int64_t t = first; t < last; ++t) {
      each_cell(cells_of(t), [&](int64_t c, int) {
        __atomic_fetch_add(&start[c + 1], 1, __ATOMIC_RELAXED);
      });
    }
  });
  for (int64_t c = 0; c < cells; ++c) cell_start_[c + 1] += cell_start_[c];
  members_.resize(static_cast<size_t>(cell_start_[cells]));
  starts_.resize(members_.size());
  Large_Vector<int32_t> fill(cell_start_.begin(), cell_start_.end() - 1);
  int32_t* next = fill.data();
  vtkSMPTools::For(int64_t{0}, count, kBlock, [&](int64_t first, int64_t last) {
    for (int64_t t = first; t < last; ++t) {
      each_cell(cells_of(t), [&](int64_t c, int starts) {
        const int32_t at = __atomic_fetch_add(&next[c], 1, __ATOMIC_RELAXED);
        members_[at] = static_cast<int32_t>(t);
        starts_[at] = static_cast<uint8_t>(starts);
      });
    }
  });
}

std::vector<Triangle_Pair> Intersection_Finder::Find(const Mesh& mesh,
                                                     const char* changed) const {
  const int64_t cells = static_cast<int64_t>(cell_start_.size()) - 1;
  if (cells <= 0) return {};
  const float* x = mesh.points.data();
  const int32_t* corner = mesh.triangles.data();
  // Each vertex's fan, shown clean (1) or not (2) when first asked; threads
  // asking at once find the same answer.
  Large_Vector<char> fan(mesh.Vertex_Count());  // zeros
  const auto clean_fan = [&](int32_t v) {
    char state = __atomic_load_n(&fan[v], __ATOMIC_RELAXED);
    if (state == 0) {
      state = Clean_Fan(mesh, topology_, v) ? 1 : 2;
      __atomic_store_n(&fan[v], state, __ATOMIC_RELAXED);
    }
    return state == 1;
  };
  // Each triangle's three fans clean (1) or not (2), the same way.
  Large_Vector<char> clean(mesh.Triangle_Count());  // zeros
  const auto clean_triangle = [&](int32_t t) {
    char state = __atomic_load_n(&clean[t], __ATOMIC_RELAXED);
    if (state == 0) {
      const int32_t* c = &corner[3 * size_t(t)];
      state = clean_fan(c[0]) && clean_fan(c[1]) && clean_fan(c[2]) ? 1 : 2;
      __atomic_store_n(&clean[t], state, __ATOMIC_RELAXED);
    }
    return state == 1;
  };
  // In fixed blocks of cells, joined in block order.
  constexpr int64_t kBlock = 1 << 10;
  const int64_t blocks = (cells + kBlock - 1) / kBlock;
  std::vector<std::vector<Triangle_Pair>> found(static_cast<size_t>(blocks));
  // A member of a cell: its box now, its corners, and whether it is to be
  // tested and its fans are clean.
  struct Item {
    Box box;
    int32_t triangle;
    int32_t corner[3];
    uint8_t changed;
    uint8_t clean;
  };
  // Pairs of groups of members by the axes they start along (bits 0 to 2),
  // that between them start along all three.
  static constexpr int kGroups[14][2] = {{0, 7}, {1, 6}, {1, 7}, {2, 5}, {2, 7}, {3, 4}, {3, 5},
                                         {3, 6}, {3, 7}, {4, 7}, {5, 6}, {5, 7}, {6, 7}, {7, 7}};
  vtkSMPTools::For(int64_t{0}, blocks, int64_t{1}, [&](int64_t first, int64_t last) {
    std::vector<Item> items;
    for (int64_t block = first; block < last; ++block) {
      for (int64_t c = block * kBlock; c < std::min(cells, (block + 1) * kBlock); ++c) {
        const int32_t* member = &members_[cell_start_[c]];
        const uint8_t* starts = &starts_[cell_start_[c]];
        const int32_t n = cell_start_[c + 1] - cell_start_[c];
        if (n < 2) continue;
        if (changed != nullptr &&
            std::none_of(member, member + n, [&](int32_t t) { return changed[t] != 0; })) {
          continue;
        }
        int32_t group[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (int32_t i = 0; i < n; ++i) ++group[starts[i] + 1];
        for (int g = 0; g < 8; ++g) group[g + 1] += group[g];
        int32_t place[8];
        std::copy(group, group + 8, place);
        items.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
          const int32_t t = member[i];
          Item& item = items[place[starts[i]]++];
          item.box = Box_Of(x, &corner[3 * size_t(t)]);
          item.triangle = t;
          std::copy(&corner[3 * size_t(t)], &corner[3 * size_t(t)] + 3, item.corner);
          item.changed = changed == nullptr || changed[t] != 0;
          item.clean = item.changed ? clean_triangle(t) : 0;
        }
        const auto test = [&](const Item& a, const Item& b) {
          if (!(a.changed | b.changed) || !Overlap(a.box, b.box)) return;
          const auto shares = [&](int32_t v) {
            return v == b.corner[0] || v == b.corner[1] || v == b.corner[2];
          };
          if ((a.clean | b.clean) &&
              (shares(a.corner[0]) || shares(a.corner[1]) || shares(a.corner[2]))) {
            return;  // a shared vertex of a clean triangle has a clean fan
          }
          for (int k = 0; k < 3; ++k) {
            if (shares(a.corner[k]) && clean_fan(a.corner[k])) return;
          }
          if (Triangles_Intersect(mesh, a.triangle, b.triangle)) {
            found[block].push_back(
                {std::min(a.triangle, b.triangle), std::max(a.triangle, b.triangle)});
          }
        };
        // Each pair once: in the cell of the low corner the boxes share,
        // where one or the other starts along each axis.
        for (const auto& pair : kGroups) {
          const int g = pair[0], h = pair[1];
          if (group[g] == group[g + 1] || group[h] == group[h + 1]) continue;
          for (int32_t p = group[g]; p < group[g + 1]; ++p) {
            for (int32_t q = g == h ? p + 1 : group[h]; q < group[h + 1]; ++q) {
              test(items[p], items[q]);
            }
          }
        }
      }
    }
  });
  std::vector<Triangle_Pair> pairs;
  for (const std::vector<Triangle_Pair>& part : found) {
    pairs.insert(pairs.end(), part.begin(), part.end());
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<Triangle_Pair> Find_Intersections(const Mesh& mesh, const Topology& topology) {
  return Intersection_Finder(mesh, topology).Find(mesh);
}

std::vector<Triangle_Pair> Find_Intersections(const Mesh& mesh) {
  return Find_Intersections(mesh, Build_Topology(mesh));
}

}  // namespace orvex
