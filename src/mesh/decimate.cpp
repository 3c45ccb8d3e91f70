#include "mesh/decimate.h"

#include <cassert>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/internal/collapse_queue.h"
#include "mesh/internal/exact_predicates.h"
#include "mesh/internal/region_scheduler.h"
#include "mesh/internal/spatial_order.h"
#include "mesh/measure.h"
#include "mesh/solids.h"

namespace orvex {
namespace {

using decimation::Collapse_Queue;
using decimation::Entry;
using decimation::Region_Scheduler;
using decimation::Worker;

// Summed squared distance to a set of planes: v^T A v + 2 b.v + c, stored as
// xx xy xz yy yz zz (A), bx by bz, c.
struct Quadric {
  double q[10];
  void Add(const Quadric& o) {
    for (int i = 0; i < 10; ++i) q[i] += o.q[i];
  }
  double Error(const double v[3]) const {
    const double x = v[0], y = v[1], z = v[2];
    return q[0] * x * x + 2 * q[1] * x * y + 2 * q[2] * x * z + q[3] * y * y +
           2 * q[4] * y * z + q[5] * z * z + 2 * (q[6] * x + q[7] * y + q[8] * z) +
           q[9];
  }
  // The point of least error, when A is well conditioned.
  bool Optimum(double v[3]) const {
    const double a = q[0], b = q[1], c = q[2], d = q[3], e = q[4], f = q[5];
    const double c00 = d * f - e * e, c01 = c * e - b * f, c02 = b * e - c * d;
    const double det = a * c00 + b * c01 + c * c02;
    const double scale = a * a + d * d + f * f;
    if (!(std::abs(det) > 1e-9 * scale * std::sqrt(scale))) return false;
    const double c11 = a * f - c * c, c12 = b * c - a * e, c22 = a * d - b * b;
    const double r0 = -q[6], r1 = -q[7], r2 = -q[8];
    const double inverse = 1 / det;
    v[0] = (c00 * r0 + c01 * r1 + c02 * r2) * inverse;
    v[1] = (c01 * r0 + c11 * r1 + c12 * r2) * inverse;
    v[2] = (c02 * r0 + c12 * r1 + c22 * r2) * inverse;
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
  }
};

void Normal(const float* a, const float* b, const float* c, double n[3]) {
  const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
  const double v[3] = {double{c[0]} - a[0], double{c[1]} - a[1], double{c[2]} - a[2]};
  n[0] = u[1] * v[2] - u[2] * v[1];
  n[1] = u[2] * v[0] - u[0] * v[2];
  n[2] = u[0] * v[1] - u[1] * v[0];
}

// Each edge's state, at its lower half-edge: a version (see Entry), whether
// an entry of this version is queued, and whether a collapse next to it has
// changed its cost since that entry was queued. Costs only grow when
// quadrics are merged, so such an entry still comes out no later than it
// should, and is costed again then.
constexpr uint32_t kQueued = 1u << 30, kDirty = 1u << 31;
constexpr uint32_t kVersion = kQueued - 1;

// Edge collapse on half-edge arrays kept up to date: the triangles' corners
// and each half-edge's partner, so a collapse touches only the few triangles
// around its edge. Only vertices inside the 2-manifold ("free") take part in
// collapses; around a free vertex the half-edges leaving it form one closed
// fan, walked through partners.
class Collapser {
 public:
  // `release`, when given, is `topology` handed over: it goes once the mesh
  // is loaded, as the mesh itself does.
  // Reads `input` and writes the result into `mesh` (which may be it).
  Collapser(const Mesh& input, Mesh& mesh, const Topology& topology, Topology* release);
  // `map`, when given, receives where each vertex of the mesh went.
  int64_t Run(const Decimate_Limits& limits, Topology* result_topology, Decimate_Map* map);

 private:
  int32_t Target(int32_t h) const { return tri_[Next_Half_Edge(h)]; }
  // Each half-edge leaving free vertex v.
  template <typename Visit>
  void Around(int32_t v, Visit&& visit) const {
    const int32_t first = out_[v];
    int32_t h = first;
    do {
      visit(h);
      h = partner_[Prev_Half_Edge(h)];
    } while (h != first);
  }
  const float* At(int32_t v) const { return &points_[3 * size_t(v)]; }
  // Where a collapse of a and b puts the vertex, and its error.
  double Placement(int32_t a, int32_t b, float out[3]) const;
  // No triangle around v but the two on the edge turns over or flattens
  // when v moves to p.
  bool Keeps_Shape(int32_t v, const float p[3], int32_t t0, int32_t t1) const;
  // Collapses h when it may, and returns the four half-edges of the two
  // edges it joined (b -> c0, c0 -> b, b -> c1, c1 -> b); kNotOwned when the
  // edge's neighbourhood reaches beyond the worker's region. `placed`: the
  // new point when just found, else null.
  enum { kRefused, kCollapsed, kNotOwned };
  int Collapse(int32_t h, int32_t joined[4], Worker& worker, const float* placed);
  void Queue_Around(int32_t v, const int32_t joined[4], Worker& worker);
  // Takes one entry: drops it when stale, costs it again when marked, and
  // collapses its edge when it may. True when it collapsed.
  bool Process(const Entry& entry, Worker& worker);
  // Loads the mesh in its spatial order (see spatial_order.h): a collapse
  // then finds the triangles, points and quadrics around it in a few cache
  // lines instead of dozens, which is most of its time.
  void Load_In_Spatial_Order();

  const Mesh& input_;
  Mesh& mesh_;  // the result (and the input when they are one)
  const Topology& topology_;
  Topology* release_;
  Large_Vector<float> points_;
  Large_Vector<int32_t> triangles_;
  int32_t* tri_ = nullptr;
  Large_Vector<int32_t> partner_;
  Large_Vector<int32_t> out_;      // a live half-edge leaving each free vertex
  Large_Vector<int32_t> valence_;  // triangles around each vertex
  Large_Vector<char> free_;
  std::vector<char> live_;  // of each triangle
  // The vertex each one went into when its edge collapsed (-1: none yet),
  // and the mesh's index of each vertex in the spatial order.
  Large_Vector<int32_t> into_, input_vertex_;
  Large_Vector<char>* interior_ = nullptr;  // of each vertex of the mesh, when asked
  Large_Vector<Quadric> quadric_;
  Large_Vector<uint32_t> state_;  // of each edge, see kQueued
  // The last cost found for each half-edge's edge.
  Large_Vector<float> cost_;
  Large_Vector<uint32_t> mark_;
  Region_Scheduler regions_;
  double max_cost_ = std::numeric_limits<double>::infinity();
};

Collapser::Collapser(const Mesh& input, Mesh& mesh, const Topology& topology,
                     Topology* release)
    : input_(input), mesh_(mesh), topology_(topology), release_(release) {}

double Collapser::Placement(int32_t a, int32_t b, float out[3]) const {
  Quadric q = quadric_[a];
  q.Add(quadric_[b]);
  const float* fa = At(a);
  const float* fb = At(b);
  const double pa[3] = {fa[0], fa[1], fa[2]}, pb[3] = {fb[0], fb[1], fb[2]};
  double best[3] = {0, 0, 0};
  double best_error = std::numeric_limits<double>::infinity();
  double v[3];
  if (q.Optimum(v)) {
    // Only near the edge: at most an edge length from its midpoint.
    double far = 0, length = 0;
    for (int k = 0; k < 3; ++k) {
      far += (v[k] - (pa[k] + pb[k]) / 2) * (v[k] - (pa[k] + pb[k]) / 2);
      length += (pa[k] - pb[k]) * (pa[k] - pb[k]);
    }
    if (far <= length) {
      for (int k = 0; k < 3; ++k) v[k] = static_cast<float>(v[k]);
      best_error = q.Error(v);
      std::copy(v, v + 3, best);
    }
  }
  if (!std::isfinite(best_error)) {
    const double mid[3] = {(pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2, (pa[2] + pb[2]) / 2};
    for (const double* p : {pa, pb, static_cast<const double*>(mid)}) {
      double r[3];
      for (int k = 0; k < 3; ++k) r[k] = static_cast<float>(p[k]);
      const double error = q.Error(r);
      if (error < best_error) {
        best_error = error;
        std::copy(r, r + 3, best);
      }
    }
  }
  for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(best[k]);
  return std::max(best_error, 0.0);
}

bool Collapser::Keeps_Shape(int32_t v, const float p[3], int32_t t0, int32_t t1) const {
  bool ok = true;
  Around(v, [&](int32_t h) {
    const int32_t t = h / 3;
    if (!ok || t == t0 || t == t1) return;
    const float* x = At(Target(h));
    const float* y = At(tri_[Prev_Half_Edge(h)]);
    double before[3], after[3];
    Normal(At(v), x, y, before);
    Normal(p, x, y, after);
    const double dot = before[0] * after[0] + before[1] * after[1] + before[2] * after[2];
    const double size = (before[0] * before[0] + before[1] * before[1] + before[2] * before[2]) *
                        (after[0] * after[0] + after[1] * after[1] + after[2] * after[2]);
    // Normals at most about 78 degrees apart (cos = 0.2).
    if (!(dot > 0 && dot * dot > 0.04 * size) || exact::Collinear(p, x, y)) ok = false;
  });
  return ok;
}

int Collapser::Collapse(int32_t h, int32_t joined[4], Worker& worker, const float* placed) {
  // h runs a -> b in t0 = (a, b, c0); its partner g runs b -> a in
  // t1 = (b, a, c1). a goes, b moves to the new point.
  const int32_t g = partner_[h];
  const int32_t a = tri_[h], b = Target(h);
  const int32_t n0 = Next_Half_Edge(h), p0 = Prev_Half_Edge(h);
  const int32_t n1 = Next_Half_Edge(g), p1 = Prev_Half_Edge(g);
  const int32_t c0 = tri_[p0], c1 = tri_[p1];
  // A region's worker reads and writes nothing of another region's
  // vertices: first where a and b lie, then each neighbour before its mark.
  const auto foreign = [&](int32_t v) {
    return worker.region >= 0 && regions_.Region(v) != worker.region;
  };
  if (foreign(a) || foreign(b)) return kNotOwned;
  // Link condition: the only neighbours a and b share are c0 and c1; any
  // other would pinch the surface (a non-manifold edge, or a shell split).
  // Marks of different workers never meet: each has its own values.
  const uint32_t epoch = ++worker.epochs * Region_Scheduler::kLines + worker.id;
  bool outside = false;
  Around(a, [&](int32_t e) {
    const int32_t v = Target(e);
    if (foreign(v)) {
      outside = true;
    } else {
      mark_[v] = epoch;
    }
  });
  int common = 0;
  Around(b, [&](int32_t e) {
    const int32_t v = Target(e);
    if (foreign(v)) {
      outside = true;
    } else {
      common += mark_[v] == epoch;
    }
  });
  if (outside) return kNotOwned;
  if (common != 2 || c0 == c1) return kRefused;
  // A shell never shrinks below a tetrahedron, so none disappears.
  if (valence_[a] + valence_[b] - 4 < 3 || valence_[c0] - 1 < 3 || valence_[c1] - 1 < 3) {
    return kRefused;
  }

  float p[3];
  if (placed) {
    std::copy(placed, placed + 3, p);
  } else {
    Placement(a, b, p);
  }
  const int32_t t0 = h / 3, t1 = g / 3;
  if (!Keeps_Shape(a, p, t0, t1) || !Keeps_Shape(b, p, t0, t1)) return kRefused;

  // a's half-edges now leave b; across each dead triangle, the two outer
  // partners meet.
  Around(a, [&](int32_t e) { tri_[e] = b; });
  const int32_t x0 = partner_[n0], y0 = partner_[p0];
  const int32_t x1 = partner_[n1], y1 = partner_[p1];
  partner_[x0] = y0, partner_[y0] = x0;
  partner_[x1] = y1, partner_[y1] = x1;
  live_[t0] = live_[t1] = 0;
  for (int k = 0; k < 3; ++k) {
    state_[3 * t0 + k] = (state_[3 * t0 + k] + 1) & kVersion;
    state_[3 * t1 + k] = (state_[3 * t1 + k] + 1) & kVersion;
  }
  joined[0] = y0, joined[1] = x0, joined[2] = x1, joined[3] = y1;
  out_[b] = y0;   // b -> c0
  out_[c0] = x0;  // c0 -> b
  out_[c1] = x1;  // c1 -> b
  valence_[b] += valence_[a] - 4;
  --valence_[c0];
  --valence_[c1];
  valence_[a] = 0;
  free_[a] = 0;
  if (!into_.empty()) into_[a] = b;
  std::copy(p, p + 3, &points_[3 * size_t(b)]);
  quadric_[b].Add(quadric_[a]);
  return kCollapsed;
}

// After a collapse to v: the two joined edges get new versions and entries,
// marked for costing again; every other edge at v is marked for costing
// again, and queued (to be costed first) if it had no entry.
void Collapser::Queue_Around(int32_t v, const int32_t joined[4], Worker& worker) {
  for (int i = 0; i < 4; i += 2) {
    const int32_t h = joined[i], g = joined[i + 1];
    const int32_t edge = std::min(h, g);
    state_[h] = (state_[h] + 1) & kVersion;
    state_[g] = (state_[g] + 1) & kVersion;
    if (!free_[tri_[h]] || !free_[tri_[g]]) continue;
    // Each half carries the last cost of the edge it was on; the joined
    // edge's quadrics hold both, so its cost is no lower than either.
    const float bound = std::max({cost_[h], cost_[g], 0.0f});
    if (!(bound <= max_cost_)) continue;
    state_[edge] |= kQueued | kDirty;
    worker.queue.Push(bound, {edge, state_[edge] & kVersion});
  }
  Around(v, [&](int32_t h) {
    const int32_t g = partner_[h];
    if (!free_[Target(h)] || h == joined[0] || g == joined[0] || h == joined[2] ||
        g == joined[2]) {
      return;
    }
    const int32_t edge = std::min(h, g);
    uint32_t& state = state_[edge];
    if (!(state & kQueued)) worker.queue.Push_First({edge, state & kVersion});
    state |= kQueued | kDirty;
  });
}

bool Collapser::Process(const Entry& entry, Worker& worker) {
  const int32_t edge = entry.edge;
  uint32_t& state = state_[edge];
  if ((state & kVersion) != entry.version) return false;
  float p[3];
  const float* placed = nullptr;
  if (state & kDirty) {
    // Costed again; back in the queue unless still among the cheapest.
    state &= ~kDirty;
    const double c = Placement(tri_[edge], Target(edge), p);
    cost_[edge] = cost_[partner_[edge]] = static_cast<float>(c);
    placed = p;
    if (!(c <= max_cost_)) {
      state &= ~kQueued;
      return false;
    }
    if (Collapse_Queue::Bucket(static_cast<float>(c)) > worker.queue.Lowest()) {
      worker.queue.Push(static_cast<float>(c), entry);
      return false;
    }
  }
  const int32_t b = Target(edge);
  int32_t joined[4];
  switch (Collapse(edge, joined, worker, placed)) {
    case kNotOwned:
      worker.deferred.push_back(entry);
      return false;
    case kRefused:
      state &= ~kQueued;
      return false;
  }
  state &= ~kQueued;
  Queue_Around(b, joined, worker);
  return true;
}

void Collapser::Load_In_Spatial_Order() {
  const int32_t vertices = static_cast<int32_t>(input_.Vertex_Count());
  const int32_t triangles = static_cast<int32_t>(input_.Triangle_Count());
  const float* points = input_.points.data();
  const int32_t* corner = input_.triangles.data();
  const int32_t* start = topology_.out_start.data();
  const int32_t* out = topology_.out.data();

  const std::array<float, 6> bounds = Point_Bounds(input_);
  Spatial_Order order = Order_In_Space(input_, bounds, !into_.empty());
  const Large_Vector<int32_t>& new_vertex = order.new_vertex;
  const Large_Vector<int32_t>& new_triangle = order.new_triangle;
  input_vertex_ = std::move(order.input_vertex);

  points_.resize(input_.points.size());
  triangles_.resize(input_.triangles.size());
  partner_.resize(topology_.partner.size());
  vtkSMPTools::For(0, triangles, 1 << 14, [&](int32_t first, int32_t last) {
    for (int32_t t = first; t < last; ++t) {
      const int32_t n = new_triangle[t];
      for (int k = 0; k < 3; ++k) {
        triangles_[3 * size_t(n) + k] = new_vertex[corner[3 * size_t(t) + k]];
        const int32_t p = topology_.partner[3 * size_t(t) + k];
        partner_[3 * size_t(n) + k] = p < 0 ? p : 3 * new_triangle[p / 3] + p % 3;
      }
    }
  });
  tri_ = triangles_.data();

  free_.resize(size_t(vertices));
  out_.resize(size_t(vertices));
  valence_.resize(size_t(vertices));
  quadric_.resize(size_t(vertices));
  // Each vertex's quadric: the planes of the original triangles around it
  // (unit normal and offset; none for a triangle of no area). A plane is
  // found anew at each of its three corners rather than kept: an array of
  // them was the peak of the whole conversion's memory.
  const auto plane = [&](int32_t t) {
    const float* a = &points[3 * size_t(corner[3 * size_t(t)])];
    double normal[3];
    Normal(a, &points[3 * size_t(corner[3 * size_t(t) + 1])],
           &points[3 * size_t(corner[3 * size_t(t) + 2])], normal);
    const double length =
        std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    std::array<double, 4> m{0, 0, 0, 0};
    if (!(length > 0)) return m;
    for (int k = 0; k < 3; ++k) m[k] = normal[k] / length;
    m[3] = -(m[0] * a[0] + m[1] * a[1] + m[2] * a[2]);
    return m;
  };
  // In the mesh's own order, whose neighbours lie near in memory: reading
  // around each vertex in the new order instead misses the cache at every
  // step, and took twice as long.
  vtkSMPTools::For(0, vertices, 1 << 12, [&](int32_t first, int32_t last) {
    for (int32_t v = first; v < last; ++v) {
      const int32_t n = new_vertex[v];
      const float* o = &points[3 * size_t(v)];
      std::copy(o, o + 3, &points_[3 * size_t(n)]);
      free_[n] = Interior_Vertex(topology_, v);
      if (interior_ != nullptr) (*interior_)[v] = free_[n];
      valence_[n] = start[v + 1] - start[v];
      out_[n] = -1;
      if (start[v] < start[v + 1]) {
        const int32_t h = out[start[v]];
        out_[n] = 3 * new_triangle[h / 3] + h % 3;
      }
      Quadric sum{};
      for (int32_t i = start[v]; i < start[v + 1]; ++i) {
        const std::array<double, 4> m = plane(out[i] / 3);
        const double d = m[3];
        const double q[10] = {m[0] * m[0], m[0] * m[1], m[0] * m[2], m[1] * m[1],
                              m[1] * m[2], m[2] * m[2], m[0] * d,    m[1] * d,
                              m[2] * d,    d * d};
        for (int k = 0; k < 10; ++k) sum.q[k] += q[k];
      }
      quadric_[n] = sum;
    }
  });
  regions_.Partition(points_.data(), vertices, bounds);
}

int64_t Collapser::Run(const Decimate_Limits& limits, Topology* result_topology,
                       Decimate_Map* map) {
  const int32_t vertices = static_cast<int32_t>(input_.Vertex_Count());
  const int32_t triangles = static_cast<int32_t>(input_.Triangle_Count());
  const int32_t half_edges = 3 * triangles;
  if (limits.max_quadric_error_mm > 0) {
    max_cost_ = limits.max_quadric_error_mm * limits.max_quadric_error_mm;
  }
  if (map != nullptr) {
    into_.assign(static_cast<size_t>(vertices), -1);
    map->interior.resize(static_cast<size_t>(vertices));
    interior_ = &map->interior;
  }
  Load_In_Spatial_Order();
  mesh_ = Mesh();  // the input too, when it is the result
  if (release_ != nullptr) *release_ = Topology();

  // Every edge between two free vertices, costed on all threads, queued in
  // edge order.
  cost_.resize(size_t(half_edges));
  vtkSMPTools::For(0, half_edges, 1 << 14, [&](int32_t first, int32_t last) {
    std::fill(cost_.begin() + first, cost_.begin() + last, -1.0f);
  });
  vtkSMPTools::For(0, half_edges, 1 << 14, [&](int32_t first, int32_t last) {
    for (int32_t h = first; h < last; ++h) {
      const int32_t a = tri_[h], b = Target(h);
      if (partner_[h] < h || !free_[a] || !free_[b]) continue;
      float p[3];
      cost_[h] = cost_[partner_[h]] = static_cast<float>(Placement(a, b, p));
    }
  });
  state_.resize(size_t(half_edges));  // zeros
  Worker& main = regions_.Main();
  const auto queued = [&](int32_t h) {
    return partner_[h] > h && cost_[h] >= 0 && cost_[h] <= max_cost_;
  };
  // Queued in edge order within each bucket, on all threads: each block of
  // half-edges counts its entries per bucket, then writes them at its place.
  {
    constexpr int32_t kBlock = 1 << 16;
    constexpr uint32_t kBuckets = Collapse_Queue::kBuckets;
    const int32_t blocks = (half_edges + kBlock - 1) / kBlock;
    std::vector<std::array<size_t, kBuckets>> place(static_cast<size_t>(blocks));
    const auto each_block = [&](auto&& visit) {
      vtkSMPTools::For(0, blocks, 1, [&](int32_t first, int32_t last) {
        for (int32_t block = first; block < last; ++block) {
          const int32_t end = std::min(half_edges, (block + 1) * kBlock);
          for (int32_t h = block * kBlock; h < end; ++h) {
            if (queued(h)) visit(place[block], h, Collapse_Queue::Bucket(cost_[h]));
          }
        }
      });
    };
    for (auto& count : place) count.fill(0);
    each_block([](std::array<size_t, kBuckets>& count, int32_t, uint32_t b) { ++count[b]; });
    std::array<size_t, kBuckets> total{};
    for (auto& count : place) {
      for (uint32_t b = 0; b < kBuckets; ++b) {
        const size_t n = count[b];
        count[b] = total[b];
        total[b] += n;
      }
    }
    main.queue.Size_Buckets(total);
    std::array<Entry*, kBuckets> bucket;
    for (uint32_t b = 0; b < kBuckets; ++b) bucket[b] = main.queue.Bucket_Data(b);
    each_block([&](std::array<size_t, kBuckets>& at, int32_t h, uint32_t b) {
      state_[h] = 1 | kQueued;
      bucket[b][at[b]++] = {h, 1};
    });
  }

  mark_.resize(size_t(vertices));  // zeros
  live_.assign(size_t(triangles), 1);
  int64_t live = triangles;
  const int64_t target = limits.target_triangles > 0 ? limits.target_triangles : 0;
  Large_Vector<Entry> batch;
  uint32_t bucket = 0;
  while (live > target) {
    // A large batch is shared out, each region's collapses bounded by its
    // share of what the target leaves, in proportion to its entries.
    if (main.queue.Take_Batch(&batch, &bucket)) {
      const int64_t collapses_left = (live - target) / 2;
      if (Region_Scheduler::Worth_Sharing(batch.size(), collapses_left)) {
        live -= 2 * regions_.Share_Batch(
                        batch, bucket, collapses_left,
                        [this](const Entry& entry) { return tri_[entry.edge]; },
                        [this](const Entry& entry, Worker& worker) {
                          return Process(entry, worker);
                        });
      } else {
        main.queue.Set_Batch(std::move(batch), bucket);
      }
      batch = Large_Vector<Entry>();
    }
    Entry entry;
    if (!main.queue.Pop(&entry)) break;
    if (Process(entry, main)) live -= 2;
  }
  regions_.Release();
  quadric_ = Large_Vector<Quadric>();
  state_ = Large_Vector<uint32_t>();
  cost_ = Large_Vector<float>();

  // The live triangles and the vertices they use, in order; partners move
  // with their triangles.
  mesh_.points = std::move(points_);
  mesh_.triangles = std::move(triangles_);
  tri_ = nullptr;
  Large_Vector<int32_t> new_index;
  Large_Vector<int32_t>* vertex_index = map != nullptr ? &new_index : nullptr;
  if (result_topology) {
    *result_topology = Topology();
    result_topology->partner = std::move(partner_);
    Keep_Triangles(mesh_, live_, result_topology, nullptr, vertex_index);
  } else {
    partner_ = Large_Vector<int32_t>();
    Keep_Triangles(mesh_, live_, nullptr, vertex_index);
  }
  if (map != nullptr) {
    // Where each vertex went: the end of its chain of collapses.
    map->vertex.resize(static_cast<size_t>(vertices));
    vtkSMPTools::For(0, vertices, 1 << 14, [&](int32_t first, int32_t last) {
      for (int32_t v = first; v < last; ++v) {
        int32_t end = v;
        while (into_[end] >= 0) end = into_[end];
        map->vertex[input_vertex_[v]] = new_index[end];
      }
    });
    into_ = input_vertex_ = Large_Vector<int32_t>();
  }
  return live;
}

// Whether the limits leave every triangle as it is.
bool Keeps_All(const Mesh& mesh, const Decimate_Limits& limits) {
  // Every form of Decimate starts here.
  assert(Well_Formed(mesh));
  assert(limits.target_triangles >= 0 && !(limits.max_quadric_error_mm < 0));
  return (limits.target_triangles <= 0 && !(limits.max_quadric_error_mm > 0)) ||
         limits.target_triangles >= static_cast<int64_t>(mesh.Triangle_Count());
}

// Each vertex its own, when nothing is collapsed.
void Identity_Map(const Mesh& mesh, const Topology& topology, Decimate_Map* map) {
  if (map == nullptr) return;
  map->vertex.resize(mesh.Vertex_Count());
  map->interior.resize(mesh.Vertex_Count());
  for (size_t v = 0; v < map->vertex.size(); ++v) {
    map->vertex[v] = static_cast<int32_t>(v);
    map->interior[v] = Interior_Vertex(topology, static_cast<int32_t>(v));
  }
}

}  // namespace

int64_t Decimate(Mesh& mesh, const Topology& topology, const Decimate_Limits& limits,
                 Topology* result_topology, Decimate_Map* map) {
  if (Keeps_All(mesh, limits)) {
    if (result_topology) *result_topology = topology;
    Identity_Map(mesh, topology, map);
    return static_cast<int64_t>(mesh.Triangle_Count());
  }
  return Collapser(mesh, mesh, topology, nullptr).Run(limits, result_topology, map);
}

int64_t Decimate(Mesh& mesh, Topology&& topology, const Decimate_Limits& limits,
                 Topology* result_topology, Decimate_Map* map) {
  if (Keeps_All(mesh, limits)) {
    Identity_Map(mesh, topology, map);
    if (result_topology) *result_topology = std::move(topology);
    return static_cast<int64_t>(mesh.Triangle_Count());
  }
  return Collapser(mesh, mesh, topology, &topology).Run(limits, result_topology, map);
}

int64_t Decimate(const Mesh& input, Topology&& topology, const Decimate_Limits& limits,
                 Mesh* output, Topology* result_topology, Decimate_Map* map) {
  if (Keeps_All(input, limits)) {
    *output = input;
    Identity_Map(input, topology, map);
    if (result_topology) *result_topology = std::move(topology);
    return static_cast<int64_t>(input.Triangle_Count());
  }
  return Collapser(input, *output, topology, &topology).Run(limits, result_topology, map);
}

int64_t Decimate(const Mesh& input, const Topology& topology, const Decimate_Limits& limits,
                 Mesh* output, Topology* result_topology, Decimate_Map* map) {
  if (Keeps_All(input, limits)) {
    *output = input;
    if (result_topology) *result_topology = topology;
    Identity_Map(input, topology, map);
    return static_cast<int64_t>(input.Triangle_Count());
  }
  return Collapser(input, *output, topology, nullptr).Run(limits, result_topology, map);
}

int64_t Decimate(Mesh& mesh, const Decimate_Limits& limits) {
  return Decimate(mesh, Build_Topology(mesh), limits, nullptr);
}

}  // namespace orvex
