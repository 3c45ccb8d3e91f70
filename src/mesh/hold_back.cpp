#include "mesh/hold_back.h"

#include <cassert>

#include <algorithm>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/intersections.h"
#include "mesh/measure.h"

namespace orvex {

Hold_Back_Result Hold_Back(Mesh& mesh, const Topology& topology,
                           const Large_Vector<float>& before) {
  assert(before.size() == mesh.points.size() && "a place before the move for every point");
  assert(topology.out.size() == mesh.triangles.size() && "the mesh's own out lists");
  Hold_Back_Result result;
  const int64_t triangles = static_cast<int64_t>(mesh.Triangle_Count());
  // One grid serves every round: each triangle is filed under the box of
  // its corners at both ends of the move, and a vertex only ever lies
  // between them.
  const Intersection_Finder finder(mesh, topology, before.data());
  std::vector<Triangle_Pair> pairs = finder.Find(mesh);
  Large_Vector<char> changed(static_cast<size_t>(triangles));  // zeros
  std::vector<int32_t> flat;
  vtkSMPTools::For(int64_t{0}, triangles, int64_t{1} << 14, [&](int64_t first, int64_t last) {
    for (int64_t t = first; t < last; ++t) changed[t] = Zero_Area(mesh, int32_t(t));
  });
  for (int64_t t = 0; t < triangles; ++t) {
    if (changed[t]) flat.push_back(static_cast<int32_t>(t));
  }
  if (pairs.empty() && flat.empty()) return result;

  // 0: moved, 1: half-way back, 2: back. A vertex still at 0 holds its
  // moved point, which the half-way point is taken from.
  std::vector<uint8_t> level(mesh.Vertex_Count(), 0);
  // The triangles a round's steps touched, flagged in `changed`.
  std::vector<int32_t> touched;
  const auto step_back = [&](int32_t v) {
    const size_t i = 3 * static_cast<size_t>(v);
    if (level[v] == 2) return false;
    if (level[v] == 0 && std::equal(&before[i], &before[i] + 3, &mesh.points[i])) return false;
    ++level[v];
    for (int k = 0; k < 3; ++k) {
      // Between the two ends exactly: the blend is rounded once, and both
      // ends are floats.
      const double half = before[i + k] + 0.5 * (double{mesh.points[i + k]} - before[i + k]);
      mesh.points[i + k] = level[v] == 2 ? before[i + k] : static_cast<float>(half);
    }
    for (int32_t j = topology.out_start[v]; j < topology.out_start[v + 1]; ++j) {
      const int32_t t = topology.out[j] / 3;
      if (!changed[t]) touched.push_back(t);
      changed[t] = 1;
    }
    return true;
  };
  const auto step_back_triangle = [&](int32_t t) {
    bool any = false;
    for (int k = 0; k < 3; ++k) any |= step_back(mesh.triangles[3 * size_t(t) + k]);
    return any;
  };
  // A pair or triangle is stuck when none of its vertices can step: they
  // are all back where they were, for good. Every pair a step touched is
  // tested again in the next round, so what is broken at the end is among
  // what got stuck; one may be found stuck in two rounds (a step earlier in
  // the round touched it), and is counted once.
  std::vector<Triangle_Pair> stuck_pairs;
  std::vector<int32_t> stuck_flat;
  std::fill(changed.begin(), changed.end(), 0);
  for (;;) {
    for (const int32_t t : touched) changed[t] = 0;
    touched.clear();
    bool progress = false;
    for (const Triangle_Pair& pair : pairs) {
      const bool first = step_back_triangle(pair.first);
      const bool second = step_back_triangle(pair.second);
      if (first || second) {
        progress = true;
      } else {
        stuck_pairs.push_back(pair);
      }
    }
    for (int32_t t : flat) {
      if (step_back_triangle(t)) {
        progress = true;
      } else {
        stuck_flat.push_back(t);
      }
    }
    if (!progress) break;
    pairs = finder.Find(mesh, changed.data());
    std::sort(touched.begin(), touched.end());
    flat.clear();
    for (const int32_t t : touched) {
      if (Zero_Area(mesh, t)) flat.push_back(t);
    }
    if (pairs.empty() && flat.empty()) break;
  }
  result.vertices = std::count_if(level.begin(), level.end(), [](uint8_t l) { return l > 0; });
  // A step earlier in its round may have moved a pair found stuck (its
  // last vertices went all the way back): each is tested as it ends.
  std::sort(stuck_pairs.begin(), stuck_pairs.end());
  stuck_pairs.erase(std::unique(stuck_pairs.begin(), stuck_pairs.end()), stuck_pairs.end());
  for (const Triangle_Pair& pair : stuck_pairs) {
    result.pairs_left += Triangles_Intersect(mesh, pair.first, pair.second);
  }
  std::sort(stuck_flat.begin(), stuck_flat.end());
  stuck_flat.erase(std::unique(stuck_flat.begin(), stuck_flat.end()), stuck_flat.end());
  for (const int32_t t : stuck_flat) result.zero_area_left += Zero_Area(mesh, t);
  return result;
}

}  // namespace orvex
