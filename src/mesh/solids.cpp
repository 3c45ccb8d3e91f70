#include "mesh/solids.h"

#include <cassert>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>

#include <vtkSMPTools.h>

#include "mesh/measure.h"

namespace orvex {
namespace {

int32_t Root(Large_Vector<int32_t>& parent, int32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

std::array<double, 3> Point(const Mesh& mesh, int32_t v) {
  const float* p = &mesh.points[3 * static_cast<size_t>(v)];
  return {p[0], p[1], p[2]};
}

// A stretch of one shell's triangles: their count, bounds, closedness and
// six times their signed volume.
struct Shell_Part {
  int32_t shell = -1;
  int64_t triangles = 0;
  std::array<float, 6> bounds{};
  bool closed = true;
  double volume = 0;
};

// The triangles of each shell, grouped: members[start[s] .. start[s + 1]).
struct Shell_Members {
  std::vector<int32_t> start;
  Large_Vector<int32_t> members;
};

Shell_Members Group_By_Shell(const Solids& solids) {
  Shell_Members group;
  group.start.assign(solids.shells.size() + 1, 0);
  for (int32_t s : solids.shell_of_triangle) ++group.start[s + 1];
  std::partial_sum(group.start.begin(), group.start.end(), group.start.begin());
  group.members.resize(solids.shell_of_triangle.size());
  std::vector<int32_t> fill(group.start.begin(), group.start.end() - 1);
  for (size_t t = 0; t < solids.shell_of_triangle.size(); ++t) {
    group.members[fill[solids.shell_of_triangle[t]]++] = static_cast<int32_t>(t);
  }
  return group;
}

// Whether a point lies inside a closed shell (1) or not (0), by the parity
// of the shell's crossings with the ray from the point towards +z; -1 when
// the ray grazes an edge or vertex or the point lies on the shell, and the
// caller tries another point. The shell's triangles are read through its
// list of members (copying millions of corners out cost more than a test).
// Outer shells asked often get a grid of their triangles over x and y.
class Shell_Inside_Test {
 public:
  Shell_Inside_Test(const Mesh& mesh, const int32_t* members, size_t count,
                    const std::array<float, 6>& bounds, bool with_grid)
      : mesh_(mesh), members_(members), count_(count) {
    if (!with_grid) return;
    // A grid over the shell's xy extent, about four triangles a cell.
    const double width = std::max(double{bounds[1]} - bounds[0], 1e-6);
    const double depth = std::max(double{bounds[3]} - bounds[2], 1e-6);
    const double cells = std::max(1.0, count / 4.0);
    const double side = std::sqrt(width * depth / cells);
    nx_ = std::clamp(static_cast<int>(width / side) + 1, 1, 4096);
    ny_ = std::clamp(static_cast<int>(depth / side) + 1, 1, 4096);
    x0_ = bounds[0];
    y0_ = bounds[2];
    sx_ = nx_ / width;
    sy_ = ny_ / depth;
    cell_start_.assign(static_cast<size_t>(nx_) * ny_ + 1, 0);
    const auto for_cells = [&](size_t i, auto&& visit) {
      const int32_t* c = Corners(i);
      float lo[2], hi[2];
      for (int k = 0; k < 2; ++k) {
        const float a = mesh_.points[3 * size_t(c[0]) + k];
        const float b = mesh_.points[3 * size_t(c[1]) + k];
        const float d = mesh_.points[3 * size_t(c[2]) + k];
        lo[k] = std::min({a, b, d});
        hi[k] = std::max({a, b, d});
      }
      const int ix0 = Cell_X(lo[0]), ix1 = Cell_X(hi[0]);
      const int iy0 = Cell_Y(lo[1]), iy1 = Cell_Y(hi[1]);
      for (int iy = iy0; iy <= iy1; ++iy) {
        for (int ix = ix0; ix <= ix1; ++ix) visit(size_t(iy) * nx_ + ix);
      }
    };
    for (size_t i = 0; i < count_; ++i) {
      for_cells(i, [&](size_t cell) { ++cell_start_[cell + 1]; });
    }
    std::partial_sum(cell_start_.begin(), cell_start_.end(), cell_start_.begin());
    cell_members_.resize(cell_start_.back());
    std::vector<int32_t> fill(cell_start_.begin(), cell_start_.end() - 1);
    for (size_t i = 0; i < count_; ++i) {
      for_cells(i, [&](size_t cell) {
        cell_members_[fill[cell]++] = static_cast<int32_t>(i);
      });
    }
  }

  int Inside(const std::array<double, 3>& p) const {
    int crossings = 0;
    const auto test = [&](size_t i) {
      if (crossings < 0) return;
      const int r = Crossing(Corners(i), p);
      crossings = r < 0 ? -1 : crossings + r;
    };
    if (cell_start_.empty()) {
      for (size_t i = 0; i < count_; ++i) test(i);
    } else {
      if (p[0] < x0_ || p[1] < y0_) return 0;
      const int ix = static_cast<int>((p[0] - x0_) * sx_);
      const int iy = static_cast<int>((p[1] - y0_) * sy_);
      if (ix >= nx_ || iy >= ny_) return 0;
      const size_t cell = size_t(iy) * nx_ + ix;
      for (int32_t k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k) {
        test(size_t(cell_members_[k]));
      }
    }
    return crossings < 0 ? -1 : crossings % 2;
  }

 private:
  const int32_t* Corners(size_t i) const {
    return &mesh_.triangles[3 * static_cast<size_t>(members_[i])];
  }
  int Cell_X(float x) const {
    return std::clamp(static_cast<int>((x - x0_) * sx_), 0, nx_ - 1);
  }
  int Cell_Y(float y) const {
    return std::clamp(static_cast<int>((y - y0_) * sy_), 0, ny_ - 1);
  }

  // 1 when the ray crosses the triangle, 0 when it misses, -1 when unsure.
  int Crossing(const int32_t* c, const std::array<double, 3>& p) const {
    const std::array<double, 3> a = Point(mesh_, c[0]), b = Point(mesh_, c[1]),
                                d = Point(mesh_, c[2]);
    if (p[0] < std::min({a[0], b[0], d[0]}) || p[0] > std::max({a[0], b[0], d[0]}) ||
        p[1] < std::min({a[1], b[1], d[1]}) || p[1] > std::max({a[1], b[1], d[1]})) {
      return 0;
    }
    const auto orient = [&](const std::array<double, 3>& u,
                            const std::array<double, 3>& v, double* scale) {
      const double l = (u[0] - p[0]) * (v[1] - p[1]);
      const double r = (u[1] - p[1]) * (v[0] - p[0]);
      *scale = std::max(*scale, std::abs(l) + std::abs(r));
      return l - r;
    };
    double scale = 0;
    const double w0 = orient(b, d, &scale), w1 = orient(d, a, &scale),
                 w2 = orient(a, b, &scale);
    const double eps = 1e-12 * scale;
    const bool pos = w0 > eps && w1 > eps && w2 > eps;
    const bool neg = w0 < -eps && w1 < -eps && w2 < -eps;
    if (pos || neg) {
      const double z = (w0 * a[2] + w1 * b[2] + w2 * d[2]) / (w0 + w1 + w2);
      const double gap = z - p[2];
      if (std::abs(gap) <= 1e-9 * (std::abs(z) + 1)) return -1;
      return gap > 0;
    }
    // Outside unless the point's vertical line grazes an edge or vertex.
    const bool some_out = (w0 < -eps || w1 < -eps || w2 < -eps) &&
                          (w0 > eps || w1 > eps || w2 > eps);
    return some_out ? 0 : -1;
  }

  const Mesh& mesh_;
  const int32_t* members_;  // indices of the shell's triangles
  size_t count_;
  int nx_ = 0, ny_ = 0;
  double x0_ = 0, y0_ = 0, sx_ = 0, sy_ = 0;
  std::vector<int32_t> cell_start_;
  Large_Vector<int32_t> cell_members_;
};

bool Contains(const std::array<float, 6>& outer, const std::array<float, 6>& inner) {
  return outer[0] <= inner[0] && inner[1] <= outer[1] && outer[2] <= inner[2] &&
         inner[3] <= outer[3] && outer[4] <= inner[4] && inner[5] <= outer[5];
}

}  // namespace

double Signed_Volume(const Mesh& mesh, const std::array<double, 3>& origin) {
  // Summed in fixed blocks, in block order: the same on any threads.
  constexpr int64_t kBlock = 1 << 15;
  const int64_t count = static_cast<int64_t>(mesh.Triangle_Count());
  const int64_t blocks = (count + kBlock - 1) / kBlock;
  std::vector<double> part(static_cast<size_t>(blocks), 0);
  vtkSMPTools::For(0, blocks, 1, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      double six_volume = 0;
      for (int64_t t = block * kBlock; t < std::min(count, (block + 1) * kBlock); ++t) {
        const int32_t* c = &mesh.triangles[3 * size_t(t)];
        std::array<double, 3> p[3];
        for (int k = 0; k < 3; ++k) {
          p[k] = Point(mesh, c[k]);
          for (int i = 0; i < 3; ++i) p[k][i] -= origin[i];
        }
        six_volume += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) +
                      p[0][1] * (p[1][2] * p[2][0] - p[1][0] * p[2][2]) +
                      p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
      }
      part[block] = six_volume;
    }
  });
  double six_volume = 0;
  for (double p : part) six_volume += p;
  return six_volume / 6;
}

std::vector<Shell> Measure_Shells(const Mesh& mesh, const Topology& topology,
                                  const Large_Vector<int32_t>& shell_of_triangle,
                                  size_t shell_count) {
  const int32_t triangles = static_cast<int32_t>(mesh.Triangle_Count());
  std::vector<Shell> shells(shell_count);
  const float inf = std::numeric_limits<float>::infinity();
  for (Shell& shell : shells) shell.bounds = {inf, -inf, inf, -inf, inf, -inf};
  // The volume is measured from the centre of the mesh's bounds, which
  // keeps open shells' figures independent of where the mesh lies.
  const std::array<float, 6> all = Point_Bounds(mesh);
  const std::array<double, 3> origin = {
      (double{all[0]} + all[1]) / 2, (double{all[2]} + all[3]) / 2,
      (double{all[4]} + all[5]) / 2};
  // In fixed blocks on all threads: a block's triangles mostly run in long
  // stretches of one shell, each summed apart and then added to the shell
  // in block order, so the figures do not depend on the threads.
  constexpr int32_t kBlock = 1 << 15;
  const int32_t blocks = (triangles + kBlock - 1) / kBlock;
  std::vector<std::vector<Shell_Part>> parts(static_cast<size_t>(blocks));
  vtkSMPTools::For(0, blocks, 1, [&](int32_t first, int32_t last) {
    for (int32_t block = first; block < last; ++block) {
      std::vector<Shell_Part>& part = parts[block];
      for (int32_t t = block * kBlock; t < std::min(triangles, (block + 1) * kBlock); ++t) {
        const int32_t s = shell_of_triangle[t];
        if (part.empty() || part.back().shell != s) {
          part.emplace_back();
          part.back().shell = s;
          part.back().bounds = {inf, -inf, inf, -inf, inf, -inf};
        }
        Shell_Part& shell = part.back();
        ++shell.triangles;
        std::array<double, 3> p[3];
        for (int k = 0; k < 3; ++k) {
          const int32_t v = mesh.triangles[3 * size_t(t) + k];
          const float* q = &mesh.points[3 * size_t(v)];
          for (int i = 0; i < 3; ++i) {
            shell.bounds[2 * i] = std::min(shell.bounds[2 * i], q[i]);
            shell.bounds[2 * i + 1] = std::max(shell.bounds[2 * i + 1], q[i]);
            p[k][i] = q[i] - origin[i];
          }
          if (topology.partner[3 * size_t(t) + k] < 0) shell.closed = false;
        }
        shell.volume += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) +
                        p[0][1] * (p[1][2] * p[2][0] - p[1][0] * p[2][2]) +
                        p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
      }
    }
  });
  for (const std::vector<Shell_Part>& part : parts) {
    for (const Shell_Part& piece : part) {
      Shell& shell = shells[piece.shell];
      shell.triangles += piece.triangles;
      shell.volume += piece.volume / 6;
      shell.closed = shell.closed && piece.closed;
      for (int i = 0; i < 3; ++i) {
        shell.bounds[2 * i] = std::min(shell.bounds[2 * i], piece.bounds[2 * i]);
        shell.bounds[2 * i + 1] = std::max(shell.bounds[2 * i + 1], piece.bounds[2 * i + 1]);
      }
    }
  }
  return shells;
}

bool Shell_Survives(double before, double after) {
  if (before > 0) return after > 0.5 * before;
  if (before < 0) return after < 0.5 * before;
  return true;
}

Solids Find_Shells(const Mesh& mesh, const Topology& topology) {
  Solids solids;
  const int32_t triangles = static_cast<int32_t>(mesh.Triangle_Count());

  // Shells: triangles joined across manifold edges.
  Large_Vector<int32_t> parent(static_cast<size_t>(triangles));
  std::iota(parent.begin(), parent.end(), 0);
  for (int32_t h = 0; h < 3 * triangles; ++h) {
    const int32_t other = topology.partner[h];
    if (other < h) continue;  // no partner, or joined from the other side
    const int32_t a = Root(parent, h / 3), b = Root(parent, other / 3);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  solids.shell_of_triangle.resize(static_cast<size_t>(triangles));
  Large_Vector<int32_t> shell_of_root(static_cast<size_t>(triangles), -1);
  int32_t shells = 0;
  for (int32_t t = 0; t < triangles; ++t) {
    const int32_t root = Root(parent, t);
    if (shell_of_root[root] < 0) shell_of_root[root] = shells++;
    solids.shell_of_triangle[t] = shell_of_root[root];
  }
  parent.clear();
  parent.shrink_to_fit();
  solids.shells = Measure_Shells(mesh, topology, solids.shell_of_triangle, size_t(shells));
  return solids;
}

int64_t Count_Cavities(const Solids& solids) {
  std::vector<char> has_outer(solids.solid_volume.size(), 0);
  for (const Shell& shell : solids.shells) {
    if (shell.closed && shell.volume > 0) has_outer[shell.solid] = 1;
  }
  int64_t cavities = 0;
  for (const Shell& shell : solids.shells) {
    cavities += shell.closed && shell.volume < 0 && has_outer[shell.solid];
  }
  return cavities;
}

Solids Find_Solids(const Mesh& mesh, const Topology& topology) {
  Solids solids = Find_Shells(mesh, topology);

  // Every shell but a closed negative one starts a solid of its own.
  const int32_t shell_count = static_cast<int32_t>(solids.shells.size());
  std::vector<int32_t> outers;
  for (int32_t s = 0; s < shell_count; ++s) {
    Shell& shell = solids.shells[s];
    if (shell.closed && shell.volume < 0) continue;
    shell.solid = static_cast<int32_t>(solids.solid_volume.size());
    solids.solid_volume.push_back(shell.volume);
    if (shell.closed) outers.push_back(s);
  }
  // Outer shells from the smallest up: a cavity joins the first around it.
  std::sort(outers.begin(), outers.end(), [&](int32_t a, int32_t b) {
    return solids.shells[a].volume < solids.shells[b].volume;
  });

  std::vector<int32_t> cavities;
  for (int32_t s = 0; s < shell_count; ++s) {
    if (solids.shells[s].solid < 0) cavities.push_back(s);
  }
  if (!cavities.empty()) {
    const Shell_Members group = Group_By_Shell(solids);
    // Candidate outers for each cavity; an outer's inside test (with a grid
    // when it is asked often) is built once.
    std::vector<std::vector<int32_t>> candidates(cavities.size());
    std::vector<int64_t> asked(static_cast<size_t>(shell_count), 0);
    for (size_t i = 0; i < cavities.size(); ++i) {
      const Shell& cavity = solids.shells[cavities[i]];
      for (int32_t s : outers) {
        const Shell& outer = solids.shells[s];
        if (outer.volume > -cavity.volume && Contains(outer.bounds, cavity.bounds)) {
          candidates[i].push_back(s);
          ++asked[s];
        }
      }
    }
    std::vector<std::unique_ptr<Shell_Inside_Test>> tests(static_cast<size_t>(shell_count));
    for (size_t i = 0; i < cavities.size(); ++i) {
      const int32_t c = cavities[i];
      Shell& cavity = solids.shells[c];
      const int32_t* members = &group.members[group.start[c]];
      const int32_t member_count = group.start[c + 1] - group.start[c];
      for (int32_t s : candidates[i]) {
        if (!tests[s]) {
          const int32_t n = group.start[s + 1] - group.start[s];
          tests[s] = std::make_unique<Shell_Inside_Test>(
              mesh, &group.members[group.start[s]], size_t(n), solids.shells[s].bounds,
              asked[s] * n > (int64_t{1} << 21));
        }
        // Probe points: centroids of triangles spread over the cavity wall.
        int inside = -1;
        for (int attempt = 0; attempt < 16 && inside < 0; ++attempt) {
          const int32_t t = members[(int64_t(attempt) * 7919) % member_count];
          std::array<double, 3> p{};
          for (int k = 0; k < 3; ++k) {
            const std::array<double, 3> q = Point(mesh, mesh.triangles[3 * size_t(t) + k]);
            for (int j = 0; j < 3; ++j) p[j] += q[j] / 3;
          }
          inside = tests[s]->Inside(p);
        }
        if (inside == 1) {
          cavity.solid = solids.shells[s].solid;
          solids.solid_volume[cavity.solid] += cavity.volume;
          break;
        }
      }
      if (cavity.solid < 0) {  // enclosed by nothing: a solid of its own
        cavity.solid = static_cast<int32_t>(solids.solid_volume.size());
        solids.solid_volume.push_back(cavity.volume);
      }
    }
  }
  return solids;
}

void Keep_Triangles(Mesh& mesh, const std::vector<char>& keep, Large_Vector<float>* also,
                    Large_Vector<int32_t>* vertex_index) {
  assert(keep.size() == mesh.Triangle_Count() && "a flag per triangle");
  assert(also == nullptr || also->size() == mesh.points.size());
  Large_Vector<int32_t> new_index(mesh.Vertex_Count(), -1);
  size_t kept = 0;
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    if (!keep[t]) continue;
    for (int k = 0; k < 3; ++k) {
      mesh.triangles[3 * kept + k] = mesh.triangles[3 * t + k];
      new_index[mesh.triangles[3 * t + k]] = 0;
    }
    ++kept;
  }
  mesh.triangles.resize(3 * kept);
  int32_t next = 0;
  for (size_t v = 0; v < new_index.size(); ++v) {
    if (new_index[v] < 0) continue;
    new_index[v] = next;
    for (int i = 0; i < 3; ++i) mesh.points[3 * size_t(next) + i] = mesh.points[3 * v + i];
    if (also != nullptr) {
      for (int i = 0; i < 3; ++i) (*also)[3 * size_t(next) + i] = (*also)[3 * v + i];
    }
    ++next;
  }
  mesh.points.resize(3 * size_t(next));
  if (also != nullptr) also->resize(3 * size_t(next));
  for (int32_t& v : mesh.triangles) v = new_index[v];
  if (vertex_index != nullptr) *vertex_index = std::move(new_index);
  // Memory given back only when much has gone: a copy of millions of
  // entries costs more than the little a few dropped islands leave unused.
  if (mesh.points.capacity() > 2 * mesh.points.size()) mesh.points.shrink_to_fit();
  if (mesh.triangles.capacity() > 2 * mesh.triangles.size()) mesh.triangles.shrink_to_fit();
}

void Keep_Triangles(Mesh& mesh, const std::vector<char>& keep, Topology* topology,
                    Large_Vector<float>* also, Large_Vector<int32_t>* vertex_index) {
  // Partners move with their triangles: the new index of each kept one.
  const size_t triangles = mesh.Triangle_Count();
  assert(keep.size() == triangles && "a flag per triangle");
  assert(topology == nullptr || topology->partner.size() == mesh.triangles.size());
  Large_Vector<int32_t> new_triangle(triangles, -1);
  int32_t next = 0;
  for (size_t t = 0; t < triangles; ++t) {
    if (keep[t]) new_triangle[t] = next++;
  }
  Large_Vector<int32_t>& partner = topology->partner;
  for (size_t t = 0; t < triangles; ++t) {  // in place: no kept one moves up
    if (!keep[t]) continue;
    for (int k = 0; k < 3; ++k) {
      const int32_t p = partner[3 * t + k];
      partner[3 * size_t(new_triangle[t]) + k] = p < 0 ? p : 3 * new_triangle[p / 3] + p % 3;
    }
  }
  partner.resize(3 * size_t(next));
  partner.shrink_to_fit();
  new_triangle = Large_Vector<int32_t>();
  Keep_Triangles(mesh, keep, also, vertex_index);
  Sort_Half_Edges(mesh, *topology);
}

double Volume_As_Printed(double volume_mm3) {
  // A tenth means nothing at this size (and would not fit the buffer).
  if (!(std::abs(volume_mm3) < 1e15)) return volume_mm3;
  // Printed and read back, so that the rounding is the printed one to the
  // last bit (a halfway figure's binary value decides its way).
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", volume_mm3);
  return std::strtod(text, nullptr);
}

int64_t Remove_Islands(Mesh& mesh, bool keep_largest, double min_volume_mm3,
                       Largest_Choice* choice) {
  if (!keep_largest && !(min_volume_mm3 > 0)) return 0;
  Topology topology = Build_Topology(mesh);
  return Remove_Islands(mesh, topology, keep_largest, min_volume_mm3, choice);
}

int64_t Remove_Islands(Mesh& mesh, Topology& topology, bool keep_largest,
                       double min_volume_mm3, Largest_Choice* choice, Solids* kept) {
  if (kept != nullptr) *kept = Solids();
  if (!keep_largest && !(min_volume_mm3 > 0)) return 0;
  Solids solids = Find_Solids(mesh, topology);
  const size_t count = solids.solid_volume.size();
  std::vector<double> volume(count);
  for (size_t s = 0; s < count; ++s) volume[s] = Volume_As_Printed(solids.solid_volume[s]);
  std::vector<char> keep_solid(count, 1);
  if (min_volume_mm3 > 0) {
    // Kept when it reaches the bound either way: as printed, or exactly (a
    // figure typed from the report's full digits).
    for (size_t s = 0; s < count; ++s) {
      keep_solid[s] = volume[s] >= min_volume_mm3 ||
                      solids.solid_volume[s] >= min_volume_mm3;
    }
  }
  if (keep_largest) {
    // The low corner of each solid's box, z first, for the tie.
    std::vector<std::array<float, 3>> low(
        count, {std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::infinity()});
    for (const Shell& shell : solids.shells) {
      std::array<float, 3>& l = low[shell.solid];
      for (int a = 0; a < 3; ++a) l[a] = std::min(l[a], shell.bounds[4 - 2 * a]);
    }
    int64_t largest = -1, equal = 0;
    for (size_t s = 0; s < count; ++s) {
      if (!keep_solid[s]) continue;
      if (largest < 0 || volume[s] > volume[largest]) {
        largest = static_cast<int64_t>(s);
        equal = 1;
      } else if (volume[s] == volume[largest]) {
        ++equal;
        if (low[s] < low[largest]) largest = static_cast<int64_t>(s);
      }
    }
    std::fill(keep_solid.begin(), keep_solid.end(), 0);
    if (largest >= 0) keep_solid[largest] = 1;
    if (choice != nullptr) *choice = {equal, largest >= 0 ? volume[largest] : 0};
  }
  const int64_t removed =
      static_cast<int64_t>(count) - std::count(keep_solid.begin(), keep_solid.end(), 1);
  if (removed == 0) {
    if (kept != nullptr) *kept = std::move(solids);
    return 0;
  }
  std::vector<char> keep(mesh.Triangle_Count());
  for (size_t t = 0; t < keep.size(); ++t) {
    keep[t] = keep_solid[solids.shells[solids.shell_of_triangle[t]].solid];
  }
  // Solids that touch along an edge share non-manifold edges, which may be
  // manifold once one of them has gone: then the topology (and with it the
  // shells) is found anew.
  if (std::find(topology.partner.begin(), topology.partner.end(), kNonManifold) !=
      topology.partner.end()) {
    Keep_Triangles(mesh, keep);
    topology = Build_Topology(mesh);
    return removed;
  }
  Keep_Triangles(mesh, keep, &topology);
  if (kept == nullptr) return removed;
  // The kept shells, numbered in order, with their triangles'.
  std::vector<int32_t> number(solids.shells.size(), -1);
  for (size_t s = 0; s < solids.shells.size(); ++s) {
    if (!keep_solid[solids.shells[s].solid]) continue;
    number[s] = static_cast<int32_t>(kept->shells.size());
    kept->shells.push_back(solids.shells[s]);
  }
  kept->shell_of_triangle.resize(mesh.Triangle_Count());
  size_t next = 0;
  for (size_t t = 0; t < keep.size(); ++t) {
    if (keep[t]) kept->shell_of_triangle[next++] = number[solids.shell_of_triangle[t]];
  }
  return removed;
}

}  // namespace orvex
