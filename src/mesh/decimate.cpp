#include "mesh/decimate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <vtkSMPThreadLocal.h>
#include <vtkSMPTools.h>

#include "mesh/solids.h"
#include "mesh/topology.h"

namespace orvex {
namespace {

// Summed squared distance to a set of planes: v^T A v + 2 b.v + c, stored as
// xx xy xz yy yz zz (A), bx by bz, c.
struct Quadric {
  double q[10] = {};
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
    v[0] = (c00 * r0 + c01 * r1 + c02 * r2) / det;
    v[1] = (c01 * r0 + c11 * r1 + c12 * r2) / det;
    v[2] = (c02 * r0 + c12 * r1 + c22 * r2) / det;
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
  }
};

struct Candidate {
  float cost;
  int32_t a, b;
};

class Collapser {
 public:
  explicit Collapser(Mesh& mesh) : mesh_(mesh) {}

  int64_t Run(const Decimate_Limits& limits);

 private:
  void Point(int32_t v, double p[3]) const {
    const float* q = &mesh_.points[3 * size_t(v)];
    p[0] = q[0], p[1] = q[1], p[2] = q[2];
  }
  // Where a collapse of a and b puts the vertex, and its error.
  double Placement(int32_t a, int32_t b, float out[3]) const;
  bool Candidate_For(int32_t a, int32_t b, Candidate* c) const {
    float p[3];
    const double error = Placement(a, b, p);
    *c = {static_cast<float>(error), a, b};
    return true;
  }
  bool Collapse(int32_t a, int32_t b);
  template <typename Visit>
  void For_Live_Triangles(int32_t v, Visit&& visit) const {
    for (int32_t i = ref_start_[v]; i < ref_start_[v] + ref_count_[v]; ++i) {
      const int32_t t = refs_[i];
      if (!dead_[t]) visit(t);
    }
  }

  Mesh& mesh_;
  std::vector<Quadric> quadric_;
  std::vector<char> dead_, locked_;
  std::vector<int32_t> ref_start_, ref_count_, refs_, degree_;
  std::vector<uint32_t> mark_;
  uint32_t epoch_ = 0;
  std::vector<uint32_t> touched_;  // the round in which a collapse changed it
  uint32_t round_ = 0;
};

double Collapser::Placement(int32_t a, int32_t b, float out[3]) const {
  Quadric q = quadric_[a];
  q.Add(quadric_[b]);
  double pa[3], pb[3], best[3] = {0, 0, 0};
  Point(a, pa);
  Point(b, pb);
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
    for (const double* p : {static_cast<const double*>(pa), static_cast<const double*>(pb), static_cast<const double*>(mid)}) {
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

// Exactly: whether a, b, c (floats) lie on one line.
bool Flat(const float* a, const float* b, const float* c) {
  const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
  const double v[3] = {double{c[0]} - a[0], double{c[1]} - a[1], double{c[2]} - a[2]};
  return u[1] * v[2] == u[2] * v[1] && u[2] * v[0] == u[0] * v[2] &&
         u[0] * v[1] == u[1] * v[0];
}

void Normal(const float* a, const float* b, const float* c, double n[3]) {
  const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
  const double v[3] = {double{c[0]} - a[0], double{c[1]} - a[1], double{c[2]} - a[2]};
  n[0] = u[1] * v[2] - u[2] * v[1];
  n[1] = u[2] * v[0] - u[0] * v[2];
  n[2] = u[0] * v[1] - u[1] * v[0];
}

bool Collapser::Collapse(int32_t a, int32_t b) {
  int32_t* tri = mesh_.triangles.data();
  // The two triangles on the edge and their third vertices.
  int32_t shared[2], opposite[2], shared_count = 0;
  bool ok = true;
  For_Live_Triangles(a, [&](int32_t t) {
    const int32_t* c = &tri[3 * size_t(t)];
    if (c[0] != b && c[1] != b && c[2] != b) return;
    if (shared_count == 2) {
      ok = false;
      return;
    }
    shared[shared_count] = t;
    opposite[shared_count++] = c[0] != a && c[0] != b ? c[0] : c[1] != a && c[1] != b ? c[1] : c[2];
  });
  if (!ok || shared_count != 2 || opposite[0] == opposite[1]) return false;
  if (degree_[a] + degree_[b] - 4 < 3 || degree_[opposite[0]] - 1 < 3 ||
      degree_[opposite[1]] - 1 < 3) {
    return false;
  }
  // Link condition: the only common neighbours are the two opposite vertices.
  epoch_ += 2;
  For_Live_Triangles(a, [&](int32_t t) {
    for (int k = 0; k < 3; ++k) mark_[tri[3 * size_t(t) + k]] = epoch_;
  });
  int common = 0;
  For_Live_Triangles(b, [&](int32_t t) {
    for (int k = 0; k < 3; ++k) {
      const int32_t v = tri[3 * size_t(t) + k];
      if (v != a && v != b && mark_[v] == epoch_) {
        mark_[v] = epoch_ + 1;
        ++common;
      }
    }
  });
  if (common != 2) return false;

  // No neighbouring triangle turned over or flattened.
  float p[3];
  Placement(a, b, p);
  for (int32_t moving : {a, b}) {
    For_Live_Triangles(moving, [&](int32_t t) {
      if (!ok || t == shared[0] || t == shared[1]) return;
      const int32_t* c = &tri[3 * size_t(t)];
      const float* q[3];
      const float* r[3];
      for (int k = 0; k < 3; ++k) {
        q[k] = &mesh_.points[3 * size_t(c[k])];
        r[k] = c[k] == moving ? p : q[k];
      }
      double before[3], after[3];
      Normal(q[0], q[1], q[2], before);
      Normal(r[0], r[1], r[2], after);
      const double dot = before[0] * after[0] + before[1] * after[1] + before[2] * after[2];
      const double size = std::sqrt((before[0] * before[0] + before[1] * before[1] +
                                     before[2] * before[2]) *
                                    (after[0] * after[0] + after[1] * after[1] +
                                     after[2] * after[2]));
      if (!(dot > 0.2 * size) || Flat(r[0], r[1], r[2])) ok = false;
    });
  }
  if (!ok) return false;

  // Collapse: a's triangles now use b, the two on the edge go, b moves.
  dead_[shared[0]] = dead_[shared[1]] = 1;
  --degree_[opposite[0]];
  --degree_[opposite[1]];
  const int32_t start = static_cast<int32_t>(refs_.size());
  For_Live_Triangles(a, [&](int32_t t) {
    for (int k = 0; k < 3; ++k) {
      if (tri[3 * size_t(t) + k] == a) tri[3 * size_t(t) + k] = b;
    }
    refs_.push_back(t);
  });
  For_Live_Triangles(b, [&](int32_t t) { refs_.push_back(t); });
  ref_start_[b] = start;
  ref_count_[b] = static_cast<int32_t>(refs_.size()) - start;
  ref_count_[a] = 0;
  degree_[b] = ref_count_[b];
  degree_[a] = 0;
  std::copy(p, p + 3, &mesh_.points[3 * size_t(b)]);
  quadric_[b].Add(quadric_[a]);
  locked_[a] = 1;

  // The quadrics and positions around b changed: no other collapse in this
  // round may use them.
  For_Live_Triangles(b, [&](int32_t t) {
    for (int k = 0; k < 3; ++k) touched_[tri[3 * size_t(t) + k]] = round_;
  });
  return true;
}

int64_t Collapser::Run(const Decimate_Limits& limits) {
  const int32_t vertices = static_cast<int32_t>(mesh_.Vertex_Count());
  const int32_t triangles = static_cast<int32_t>(mesh_.Triangle_Count());
  const Topology topology = Build_Topology(mesh_);

  locked_.resize(size_t(vertices));
  vtkSMPTools::For(0, vertices, 1 << 14, [&](int32_t first, int32_t last) {
    for (int32_t v = first; v < last; ++v) locked_[v] = !Interior_Vertex(topology, v);
  });

  // Each original triangle's plane, added to its corners' quadrics.
  quadric_.assign(size_t(vertices), Quadric());
  for (int32_t t = 0; t < triangles; ++t) {
    const int32_t* c = &mesh_.triangles[3 * size_t(t)];
    double n[3];
    Normal(&mesh_.points[3 * size_t(c[0])], &mesh_.points[3 * size_t(c[1])],
           &mesh_.points[3 * size_t(c[2])], n);
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0)) continue;
    for (double& x : n) x /= length;
    double p[3];
    Point(c[0], p);
    const double d = -(n[0] * p[0] + n[1] * p[1] + n[2] * p[2]);
    Quadric plane;
    plane.q[0] = n[0] * n[0], plane.q[1] = n[0] * n[1], plane.q[2] = n[0] * n[2];
    plane.q[3] = n[1] * n[1], plane.q[4] = n[1] * n[2], plane.q[5] = n[2] * n[2];
    plane.q[6] = n[0] * d, plane.q[7] = n[1] * d, plane.q[8] = n[2] * d;
    plane.q[9] = d * d;
    for (int k = 0; k < 3; ++k) quadric_[c[k]].Add(plane);
  }

  ref_start_.assign(topology.out_start.begin(), topology.out_start.end() - 1);
  ref_count_.resize(size_t(vertices));
  degree_.resize(size_t(vertices));
  refs_.resize(topology.out.size());
  for (int32_t v = 0; v < vertices; ++v) {
    ref_count_[v] = degree_[v] = topology.out_start[v + 1] - topology.out_start[v];
  }
  for (size_t i = 0; i < topology.out.size(); ++i) refs_[i] = topology.out[i] / 3;
  refs_.reserve(refs_.size() * 2);
  dead_.assign(size_t(triangles), 0);
  mark_.assign(size_t(vertices), 0);

  touched_.assign(size_t(vertices), 0);

  // Rounds: every live edge between two free vertices has its cost; the
  // cheapest quarter are collapsed in order, skipping any whose ends a
  // collapse of this round has already changed (their costs would be
  // stale). A round takes away 5 to 10% of the triangles (19 rounds from
  // 630,000 to a tenth), and only edges next to a change are costed again.
  const double max_cost = limits.max_quadric_error_mm > 0
                              ? limits.max_quadric_error_mm * limits.max_quadric_error_mm
                              : std::numeric_limits<double>::infinity();
  int64_t live = triangles;
  const int64_t target = limits.target_triangles > 0 ? limits.target_triangles : 0;
  std::vector<Candidate> all(size_t(3) * triangles);
  std::vector<char> used(size_t(3) * triangles, 0);
  std::vector<Candidate> round;
  vtkSMPThreadLocal<std::vector<Candidate>> gathered;
  while (live > target) {
    ++round_;
    const int32_t* tri = mesh_.triangles.data();
    for (std::vector<Candidate>& part : gathered) part.clear();
    // An edge keeps its cost until a collapse changes one of its ends.
    vtkSMPTools::For(0, 3 * triangles, 1 << 14, [&](int32_t first, int32_t last) {
      std::vector<Candidate>& part = gathered.Local();
      for (int32_t h = first; h < last; ++h) {
        if (dead_[h / 3]) {
          used[h] = 0;
          continue;
        }
        const int32_t a = tri[h], b = tri[Next_Half_Edge(h)];
        if (a > b || locked_[a] || locked_[b]) continue;  // each edge once
        if (round_ == 1 || touched_[a] + 1 == round_ || touched_[b] + 1 == round_ ||
            all[h].a != a || all[h].b != b) {
          Candidate_For(a, b, &all[h]);
          used[h] = all[h].cost <= max_cost;
        }
        if (used[h]) part.push_back(all[h]);
      }
    });
    round.clear();
    for (const std::vector<Candidate>& part : gathered) {
      round.insert(round.end(), part.begin(), part.end());
    }
    if (round.empty()) break;
    // The cheapest quarter, in an order that does not depend on the threads.
    const auto cheaper = [](const Candidate& x, const Candidate& y) {
      return x.cost != y.cost ? x.cost < y.cost : x.a != y.a ? x.a < y.a : x.b < y.b;
    };
    const size_t wanted = std::min(round.size(), round.size() / 4 + 1);
    std::nth_element(round.begin(), round.begin() + (wanted - 1), round.end(), cheaper);
    round.resize(wanted);
    std::sort(round.begin(), round.end(), cheaper);
    int64_t collapsed = 0;
    for (const Candidate& c : round) {
      if (live <= target) break;
      if (touched_[c.a] == round_ || touched_[c.b] == round_) continue;
      if (Collapse(c.a, c.b)) {
        live -= 2;
        ++collapsed;
      }
    }
    if (collapsed == 0) break;
  }

  std::vector<char> keep(static_cast<size_t>(triangles));
  for (int32_t t = 0; t < triangles; ++t) keep[t] = !dead_[t];
  Keep_Triangles(mesh_, keep);
  return live;
}

}  // namespace

int64_t Decimate(Mesh& mesh, const Decimate_Limits& limits) {
  if (limits.target_triangles <= 0 && !(limits.max_quadric_error_mm > 0)) {
    return static_cast<int64_t>(mesh.Triangle_Count());
  }
  if (limits.target_triangles >= static_cast<int64_t>(mesh.Triangle_Count())) {
    return static_cast<int64_t>(mesh.Triangle_Count());
  }
  Collapser collapser(mesh);
  return collapser.Run(limits);
}

}  // namespace orvex
