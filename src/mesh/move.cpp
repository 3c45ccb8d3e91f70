/*
 * Shifts a mesh and repairs what float rounding did to it, joins vertices that share a position,
 * and reverses winding. After the shift, rounds of checking find intersecting and zero-area
 * triangles, try other roundings of their vertices in place, and look again at the triangles
 * around those vertices. The topology is built once because the rounds change coordinates and no
 * indices. When there are triangles, the loop ends only after a check of the whole mesh, so the
 * returned counts describe the final points.
 */
#include "mesh/move.h"

#include <cassert>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/intersections.h"
#include "mesh/large_vector.h"
#include "mesh/measure.h"
#include "mesh/solids.h"
#include "mesh/topology.h"

namespace orvex {
namespace {

// Rounds 0 to 3 may move vertices; from round 4 on the loop only checks and counts.
constexpr int kRounds = 4;

// The triangles around v and those around its neighbours.
std::vector<int32_t> Neighbourhood(const Mesh& mesh, const Topology& topology, int32_t v) {
  std::vector<int32_t> near;
  // `out` lists half-edges, and a half-edge divided by 3 gives its triangle: 7 lies in triangle 2.
  // v is a corner of these triangles too, so its own triangles are in the result.
  for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
    const int32_t t = topology.out[i] / 3;
    for (int k = 0; k < 3; ++k) {
      const int32_t w = mesh.triangles[3 * size_t(t) + k];
      for (int32_t j = topology.out_start[w]; j < topology.out_start[w + 1]; ++j) {
        near.push_back(topology.out[j] / 3);
      }
    }
  }
  // A triangle is reached once through each corner it shares with the ring, so repeats are
  // removed.
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  return near;
}

// Whether v's triangles have area and meet none of their neighbourhood.
bool Whole_Around(const Mesh& mesh, const Topology& topology, int32_t v,
                  const std::vector<int32_t>& near) {
  for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
    const int32_t t = topology.out[i] / 3;
    if (Zero_Area(mesh, t)) return false;
    for (int32_t u : near) {
      if (u != t && Triangles_Intersect(mesh, t, u)) return false;
    }
  }
  return true;
}

}  // namespace

bool Join_Equal_Points(Mesh& mesh) {
  const int32_t vertices = static_cast<int32_t>(mesh.Vertex_Count());
  const auto position = [&](int32_t i) {
    return std::make_tuple(mesh.points[3 * size_t(i)], mesh.points[3 * size_t(i) + 1],
                           mesh.points[3 * size_t(i) + 2]);
  };
  Large_Vector<int32_t> order(static_cast<size_t>(vertices));
  for (int32_t v = 0; v < vertices; ++v) order[v] = v;
  // By position, then index: a total order, whatever the threads.
  vtkSMPTools::Sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return std::make_pair(position(a), a) < std::make_pair(position(b), b);
  });
  Large_Vector<int32_t> joined(static_cast<size_t>(vertices));
  for (int32_t v = 0; v < vertices; ++v) joined[v] = v;
  bool any = false;
  // Equal positions are adjacent, lowest index first, so that index carries along the run: with
  // vertices 2, 5 and 9 at one place, 5 takes 2, then 9 takes 2 from 5.
  for (int32_t i = 1; i < vertices; ++i) {
    if (position(order[i]) == position(order[i - 1])) {
      joined[order[i]] = joined[order[i - 1]];
      any = true;
    }
  }
  if (!any) return false;
  for (int32_t& v : mesh.triangles) v = joined[v];
  // Every flag is 1, so a triangle that now names one vertex twice is not filtered out here.
  Keep_Triangles(mesh, std::vector<char>(mesh.Triangle_Count(), 1));
  return true;
}

Moved_Mesh Move_Points(Mesh& mesh, const std::array<double, 3>& move,
                       const std::array<float, 3>& floor) {
  assert(Well_Formed(mesh));
  Moved_Mesh result;
  // Later rounds work out each exact place from these coordinates; starting from the rounded ones
  // would add up error.
  const Large_Vector<float> original = mesh.points;
  const int64_t values = static_cast<int64_t>(mesh.points.size());
  vtkSMPTools::For(int64_t{0}, values / 3, int64_t{1} << 14, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      for (int k = 0; k < 3; ++k) {
        mesh.points[3 * v + k] = static_cast<float>(original[3 * v + k] + move[k]);
      }
    }
  });
  if (mesh.Triangle_Count() == 0) return result;
  const Topology topology = Build_Topology(mesh);
  const int64_t triangles = static_cast<int64_t>(mesh.Triangle_Count());
  Large_Vector<char> changed(static_cast<size_t>(triangles));
  std::vector<char> done(mesh.Vertex_Count());
  bool full = true;
  for (int round = 0;; ++round) {
    std::vector<int32_t> broken;
    // Each broken triangle's partners: two sheets that rounding made touch
    // may lie far apart on the mesh, out of each other's neighbourhood.
    std::vector<std::pair<int32_t, int32_t>> partners;
    const Intersection_Finder finder(mesh, topology);
    for (const Triangle_Pair& pair : finder.Find(mesh, full ? nullptr : changed.data())) {
      broken.push_back(pair.first);
      broken.push_back(pair.second);
      partners.emplace_back(pair.first, pair.second);
      partners.emplace_back(pair.second, pair.first);
    }
    // Sorted so that one triangle's partners form a run; the search below starts it at (t, -1),
    // which comes before any real partner.
    std::sort(partners.begin(), partners.end());
    int64_t flat = 0;
    for (int64_t t = 0; t < triangles; ++t) {
      // `changed` holds nothing meaningful in the first round, but `full` is true then and keeps
      // it from being read.
      if ((full || changed[t]) && Zero_Area(mesh, static_cast<int32_t>(t))) {
        broken.push_back(static_cast<int32_t>(t));
        ++flat;
      }
    }
    if (full) {
      // Each pair put two entries in `broken` and each flat triangle one: 5 entries with 1 flat
      // make 2 pairs.
      result.pairs = static_cast<int64_t>(broken.size() - flat) / 2;
      result.zero_area = flat;
    }
    // A partial round saw only the changed triangles, so even a clear result needs one more pass
    // over the whole mesh before the loop may end.
    if (broken.empty() || round >= kRounds) {
      if (full) break;
      full = true;  // counted on the whole mesh
      continue;
    }
    std::fill(changed.begin(), changed.end(), 0);
    std::fill(done.begin(), done.end(), 0);
    bool any = false;
    for (int32_t t : broken) {
      for (int c = 0; c < 3; ++c) {
        const int32_t v = mesh.triangles[3 * size_t(t) + c];
        if (done[v]) continue;
        done[v] = 1;
        // The floats on either side of the exact moved place, per axis.
        float side[3][2];
        for (int k = 0; k < 3; ++k) {
          const double exact = original[3 * size_t(v) + k] + move[k];
          const float nearest = static_cast<float>(exact);
          // For an exact 0.1 the nearest float is slightly above, so it becomes the upper side and
          // the float before it the lower. A place that is itself a float gives the same value
          // twice.
          side[k][0] = nearest <= exact ? nearest : std::nextafter(nearest, -INFINITY);
          side[k][1] = nearest >= exact ? nearest : std::nextafter(nearest, INFINITY);
        }
        std::vector<int32_t> near = Neighbourhood(mesh, topology, v);
        for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
          const int32_t t = topology.out[i] / 3;
          for (auto at = std::lower_bound(partners.begin(), partners.end(), std::make_pair(t, -1));
               at != partners.end() && at->first == t; ++at) {
            near.push_back(at->second);
          }
        }
        // Candidates are written into the mesh itself, because the tests read the points from
        // there.
        float* p = &mesh.points[3 * size_t(v)];
        const float kept[3] = {p[0], p[1], p[2]};
        bool whole = false;
        for (int choice = 0; choice < 8 && !whole; ++choice) {
          bool below = false;
          for (int k = 0; k < 3; ++k) {
            // Bit k of `choice` picks the side on axis k: 5 (binary 101) takes upper x, lower y
            // and upper z. The first combination that passes stays in place.
            p[k] = side[k][(choice >> k) & 1];
            below |= p[k] < floor[k];
          }
          whole = !below && Whole_Around(mesh, topology, v, near);
        }
        if (!whole) std::copy(kept, kept + 3, p);
        if (!std::equal(kept, kept + 3, p)) any = true;
        // Marked even when v stayed put, so each triangle found broken is checked again in the
        // next round.
        for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
          changed[topology.out[i] / 3] = 1;
        }
      }
    }
    // Nothing moved, so another round would meet the same points; a full check just made still
    // holds.
    if (!any) {
      if (full) break;
      full = true;  // counted on the whole mesh
      continue;
    }
    full = false;
  }
  return result;
}

// Reverses the winding by index alone: (4, 7, 9) becomes (4, 9, 7). Coordinates stay, and a second
// call undoes the first. Half-edges change their ends, so a topology built earlier no longer fits.
void Turn_Over(Mesh& mesh) {
  for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
    std::swap(mesh.triangles[t + 1], mesh.triangles[t + 2]);
  }
}

}  // namespace orvex
