/*
 * Measures a mesh: bounds, area, signed volume, counts of topological defects, components and
 * cavities, and a text listing what is wrong with it. The main pass takes the bounds first, since
 * their centre becomes the origin for the volume, then runs two parallel loops, one over triangles
 * and one over vertices. Both loops write to the same array of per-block tallies, which is summed
 * serially once they are done. The edge and vertex checks read the half-edge partners and out
 * lists of the topology, so it must have been built from the same triangles.
 */
#include "mesh/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/internal/exact_predicates.h"
#include "mesh/solids.h"
#include "mesh/topology.h"

namespace orvex {
namespace {

// Counts and sums of one block's share.
struct Tally {
  // `vertices` counts only the non-manifold ones. The sums stay undivided (six times the volume,
  // twice the area) until the totals are taken.
  int64_t boundary = 0, nonmanifold = 0, vertices = 0, zero_area = 0;
  double six_volume = 0, twice_area = 0;
};

// A count of zero adds nothing, so a mesh without defects keeps an empty reason. Counts of 1 and 3
// give, for example, "1 boundary edge, 3 zero-area triangles".
void Append(std::string& reason, int64_t count, const char* one, const char* many) {
  if (count == 0) return;
  if (!reason.empty()) reason += ", ";
  reason += std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// A repeated corner index settles it without arithmetic; otherwise the stored floats are tested
// exactly, so a very thin triangle is not taken for a flat one through rounding.
bool Zero_Area(const Mesh& mesh, int32_t triangle) {
  const int32_t* c = &mesh.triangles[3 * size_t(triangle)];
  if (c[0] == c[1] || c[1] == c[2] || c[2] == c[0]) return true;
  return exact::Collinear(&mesh.points[3 * size_t(c[0])], &mesh.points[3 * size_t(c[1])],
                          &mesh.points[3 * size_t(c[2])]);
}

Mesh_Measures Measure(const Mesh& mesh) { return Measure(mesh, Build_Topology(mesh)); }

// Takes in every vertex, whether or not a triangle uses it. Without vertices the result stays
// inverted, +infinity for the lows and -infinity for the highs, so callers must handle that case
// themselves.
std::array<float, 6> Point_Bounds(const Mesh& mesh) {
  const float inf = std::numeric_limits<float>::infinity();
  constexpr int64_t kBlock = 1 << 14;
  const int64_t vertices = static_cast<int64_t>(mesh.Vertex_Count());
  const int64_t blocks = (vertices + kBlock - 1) / kBlock;
  std::vector<std::array<float, 6>> part(static_cast<size_t>(blocks));
  vtkSMPTools::For(int64_t{0}, blocks, int64_t{1}, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      std::array<float, 6> b = {inf, -inf, inf, -inf, inf, -inf};
      for (int64_t v = block * kBlock; v < std::min(vertices, (block + 1) * kBlock); ++v) {
        for (int k = 0; k < 3; ++k) {
          b[2 * k] = std::min(b[2 * k], mesh.points[3 * size_t(v) + k]);
          b[2 * k + 1] = std::max(b[2 * k + 1], mesh.points[3 * size_t(v) + k]);
        }
      }
      // Each block has its own slot, so the threads need no lock.
      part[block] = b;
    }
  });
  std::array<float, 6> bounds = {inf, -inf, inf, -inf, inf, -inf};
  for (const std::array<float, 6>& b : part) {
    for (int k = 0; k < 3; ++k) {
      bounds[2 * k] = std::min(bounds[2 * k], b[2 * k]);
      bounds[2 * k + 1] = std::max(bounds[2 * k + 1], b[2 * k + 1]);
    }
  }
  return bounds;
}

Mesh_Measures Measure(const Mesh& mesh, const Topology& topology) {
  Mesh_Measures m;
  m.triangles = static_cast<int64_t>(mesh.Triangle_Count());
  m.vertices = static_cast<int64_t>(mesh.Vertex_Count());
  const int32_t* corner = mesh.triangles.data();
  const int32_t* partner = topology.partner.data();

  if (m.vertices > 0) {
    const std::array<float, 6> b = Point_Bounds(mesh);
    std::copy(b.begin(), b.end(), m.bounds.begin());
  }
  // Centring keeps the coordinates in the volume terms small, so less precision is lost to
  // cancellation when a mesh lies far from zero. A closed surface has the same volume from any
  // origin; an open one does not.
  const double origin[3] = {(m.bounds[0] + m.bounds[1]) / 2,
                            (m.bounds[2] + m.bounds[3]) / 2,
                            (m.bounds[4] + m.bounds[5]) / 2};

  // Tallied in fixed blocks and added in block order, so the sums (and so
  // the report) are the same to the bit on any number of threads.
  constexpr int64_t kBlock = 1 << 14;
  // Sized for the longer of the two loops, as they share the tallies: 20000 triangles and 10000
  // vertices make 2 blocks, and the vertex loop fills only the first.
  const int64_t blocks = (std::max(m.triangles, m.vertices) + kBlock - 1) / kBlock;
  std::vector<Tally> tallies(static_cast<size_t>(blocks));
  const auto in_blocks = [&](int64_t count, auto&& tally_block) {
    vtkSMPTools::For(int64_t{0}, (count + kBlock - 1) / kBlock, int64_t{1},
                     [&](int64_t first, int64_t last) {
                       for (int64_t block = first; block < last; ++block) {
                         tally_block(tallies[block], block * kBlock,
                                     std::min(count, (block + 1) * kBlock));
                       }
                     });
  };
  // Edges, area, volume and degenerate triangles, a triangle at a time.
  in_blocks(m.triangles, [&](Tally& tally, int64_t first, int64_t last) {
    for (int64_t t = first; t < last; ++t) {
      for (int k = 0; k < 3; ++k) {
        const int32_t h = static_cast<int32_t>(3 * t + k);
        if (partner[h] == kBoundary) {
          ++tally.boundary;
        } else if (partner[h] == kNonManifold) {
          // One count per edge: from its lowest half-edge.
          const int32_t a = corner[h], b = corner[Next_Half_Edge(h)];
          // The out lists of both ends are searched because the edge's other half-edges may run
          // either way. If half-edges 4, 9 and 17 lie on one edge, only 4 finds none lower and
          // counts it.
          bool lowest = true;
          for (int32_t v : {a, b}) {
            for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
              const int32_t g = topology.out[i];
              const int32_t w = corner[Next_Half_Edge(g)];
              if (g < h && ((v == a && w == b) || (v == b && w == a))) lowest = false;
            }
          }
          tally.nonmanifold += lowest;
        }
      }
      double p[3][3];
      for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
          p[k][i] = mesh.points[3 * size_t(corner[3 * t + k]) + i] - origin[i];
        }
      }
      const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
      const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
      const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                           u[0] * v[1] - u[1] * v[0]};
      tally.twice_area += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // Six times the signed volume of the tetrahedron from the origin to this triangle. Over a
      // closed surface the parts outside cancel, and the sign tells which way the normals point.
      tally.six_volume += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) +
                          p[0][1] * (p[1][2] * p[2][0] - p[1][0] * p[2][2]) +
                          p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
      // Tested on the stored points, not on `p`, whose shift to the origin may round.
      tally.zero_area += Zero_Area(mesh, static_cast<int32_t>(t));
    }
  });

  // Vertices: the triangles around a manifold vertex form one fan, walked
  // from any of them across partner edges (both ways where it is open).
  in_blocks(m.vertices, [&](Tally& tally, int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      const int32_t begin = topology.out_start[v], end = topology.out_start[v + 1];
      // A vertex that no triangle uses is not a defect.
      if (end - begin == 0) continue;
      const int32_t start = topology.out[begin];
      int32_t fan = 1;
      bool open = false;
      // The half-edge before `h` ends at v, so its partner leaves v in the next triangle. A
      // negative partner means the fan is open there; the bound on `fan` ends a walk that never
      // comes back to `start`.
      for (int32_t h = partner[Prev_Half_Edge(start)]; h != start;
           h = partner[Prev_Half_Edge(h)]) {
        if (h < 0 || fan > end - begin) {
          open = true;
          break;
        }
        ++fan;
      }
      if (open) {
        // Goes the other way round from `start` to pick up the triangles on its far side. After a
        // walk stopped by the bound, `fan` is already too large and this loop does not run.
        for (int32_t g = partner[start]; g >= 0 && fan <= end - begin;
             g = partner[Next_Half_Edge(g)]) {
          ++fan;  // Next_Half_Edge(g) leaves v in the neighbouring triangle
        }
      }
      // Two cones of 6 triangles touching at their tips give 12 out half-edges but a fan of 6, so
      // the tip counts as non-manifold.
      tally.vertices += fan != end - begin;
    }
  });

  Tally total;
  for (const Tally& tally : tallies) {
    total.boundary += tally.boundary;
    total.nonmanifold += tally.nonmanifold;
    total.vertices += tally.vertices;
    total.zero_area += tally.zero_area;
    total.six_volume += tally.six_volume;
    total.twice_area += tally.twice_area;
  }
  m.boundary_edges = total.boundary;
  m.nonmanifold_edges = total.nonmanifold;
  m.nonmanifold_vertices = total.vertices;
  m.zero_area_triangles = total.zero_area;
  m.volume_mm3 = total.six_volume / 6;
  m.area_mm2 = total.twice_area / 2;
  // Depends on edges alone: a closed mesh may still have non-manifold vertices or zero-area
  // triangles.
  m.closed = m.boundary_edges == 0 && m.nonmanifold_edges == 0;
  const Solids solids = Find_Solids(mesh, topology);
  m.components = static_cast<int64_t>(solids.solid_volume.size());
  m.cavities = Count_Cavities(solids);

  Append(m.reason, m.boundary_edges, "boundary edge", "boundary edges");
  Append(m.reason, m.nonmanifold_edges, "non-manifold edge", "non-manifold edges");
  Append(m.reason, m.nonmanifold_vertices, "non-manifold vertex",
         "non-manifold vertices");
  Append(m.reason, m.zero_area_triangles, "zero-area triangle", "zero-area triangles");
  if (m.triangles == 0) m.reason = "no triangles";
  // Reached only when nothing else was found, so the surface is closed and the sign of its volume
  // is meaningful. The negated comparison also catches a volume of zero or NaN.
  if (m.reason.empty() && !(m.volume_mm3 > 0)) m.reason = "normals point inwards";
  return m;
}

}  // namespace orvex
