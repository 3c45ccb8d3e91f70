#include "mesh/undo.h"

#include <cassert>

#include <algorithm>
#include <array>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/intersections.h"
#include "mesh/measure.h"
#include "mesh/solids.h"

namespace orvex {
namespace {

// Shells up to this size have their volume checked against the fine
// surface's: a larger one is not turned over or crushed by collapses that
// each keep their neighbours' normals within 78 degrees.
constexpr int64_t kSmallShell = 4096;
// Rounds of undoing before what is left is reported as left.
constexpr int kRounds = 16;

// What is broken in the current model: the triangles to undo around.
struct Broken {
  std::vector<int32_t> pairs;     // both triangles of each intersecting pair
  std::vector<int32_t> triangles;  // of the other defects
};

}  // namespace

Undo_Result Undo_Where_Broken(Mesh& model, Topology& topology, const Undo_Source& source) {
  Undo_Result result;
  const Mesh& fine = source.fine;
  const Large_Vector<int32_t>& map = source.vertex_map;
  const int32_t fine_vertices = static_cast<int32_t>(fine.Vertex_Count());
  assert(source.unsmoothed.size() == fine.points.size() && "the fine mesh's points before smoothing");
  assert(map.size() == fine.Vertex_Count() && source.interior.size() == fine.Vertex_Count());
  assert(topology.partner.size() == model.triangles.size() && "the model's own topology");
  const int32_t model_vertices = static_cast<int32_t>(model.Vertex_Count());
  const int64_t fine_triangles = static_cast<int64_t>(fine.Triangle_Count());

  // Each model vertex's fine vertices: one (the same point, never moved by
  // a collapse) or more (a cluster, shut until undone).
  std::vector<int32_t> members(static_cast<size_t>(model_vertices), 0);
  for (int32_t v = 0; v < fine_vertices; ++v) ++members[map[v]];
  std::vector<char> open(static_cast<size_t>(model_vertices));
  for (int32_t m = 0; m < model_vertices; ++m) open[m] = members[m] == 1;
  std::vector<uint8_t> level(static_cast<size_t>(fine_vertices), 0);  // 0, half-way, back
  const Large_Vector<float> decimated = model.points;

  // The current model: `model` itself until the first rebuild. Each of its
  // vertices stands for a shut cluster (m >= 0) or a fine vertex (-1 - v),
  // and each fine vertex is one of its vertices (`at`).
  std::vector<int32_t> stands(static_cast<size_t>(model_vertices));
  Large_Vector<int32_t> at(static_cast<size_t>(fine_vertices));
  for (int32_t m = 0; m < model_vertices; ++m) stands[m] = m;
  for (int32_t v = 0; v < fine_vertices; ++v) {
    at[v] = map[v];
    if (open[map[v]]) stands[map[v]] = -1 - v;
  }
  std::vector<char> touched(static_cast<size_t>(fine_vertices), 0);
  Large_Vector<char> changed;  // per triangle of the current model, after a rebuild

  const auto position = [&](int32_t v, float out[3]) {
    const size_t i = 3 * static_cast<size_t>(v);
    for (int k = 0; k < 3; ++k) {
      const float smoothed = fine.points[i + k], unsmoothed = source.unsmoothed[i + k];
      // Half-way rounded once, between two floats: it stays between them.
      out[k] = level[v] == 0   ? smoothed
               : level[v] == 2 ? unsmoothed
                               : static_cast<float>(unsmoothed + 0.5 * (double{smoothed} - unsmoothed));
    }
  };
  const auto rebuild = [&] {
    std::vector<int32_t> index(static_cast<size_t>(model_vertices), -1);
    int32_t next = 0;
    std::vector<int32_t> now;
    for (int32_t m = 0; m < model_vertices; ++m) {
      if (!open[m]) index[m] = next++, now.push_back(m);
    }
    for (int32_t v = 0; v < fine_vertices; ++v) {
      if (open[map[v]]) at[v] = next++, now.push_back(-1 - v);
      else at[v] = index[map[v]];
    }
    model.points.resize(3 * static_cast<size_t>(next));
    for (int32_t i = 0; i < next; ++i) {
      float* p = &model.points[3 * size_t(i)];
      if (now[i] >= 0) {
        std::copy(&decimated[3 * size_t(now[i])], &decimated[3 * size_t(now[i])] + 3, p);
      } else {
        position(-1 - now[i], p);
      }
    }
    stands.swap(now);
    model.triangles.clear();
    changed.clear();
    for (int64_t t = 0; t < fine_triangles; ++t) {
      const int32_t* c = &fine.triangles[3 * size_t(t)];
      const int32_t a = at[c[0]], b = at[c[1]], d = at[c[2]];
      if (a == b || b == d || d == a) continue;
      model.triangles.insert(model.triangles.end(), {a, b, d});
      changed.push_back(touched[c[0]] || touched[c[1]] || touched[c[2]]);
    }
    topology = Build_Topology(model);
    result.changed = true;
  };

  // The fine surface's volume of each small shell of the model.
  const auto fine_volumes = [&](const Solids& shells, const std::vector<char>& small) {
    std::vector<double> volume(shells.shells.size(), 0);
    std::vector<int32_t> shell_of(model.Vertex_Count(), -1);
    for (size_t t = 0; t < model.Triangle_Count(); ++t) {
      for (int k = 0; k < 3; ++k) shell_of[model.triangles[3 * t + k]] = shells.shell_of_triangle[t];
    }
    for (int64_t t = 0; t < fine_triangles; ++t) {
      const int32_t* c = &fine.triangles[3 * size_t(t)];
      const int32_t s = shell_of[at[c[0]]];
      if (s < 0 || !small[s]) continue;
      const std::array<float, 6>& b = shells.shells[s].bounds;
      double p[3][3];
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
          p[j][k] = fine.points[3 * size_t(c[j]) + k] - 0.5 * (double{b[2 * k]} + b[2 * k + 1]);
        }
      }
      volume[s] += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) +
                    p[0][1] * (p[1][2] * p[2][0] - p[1][0] * p[2][2]) +
                    p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) /
                   6;
    }
    return volume;
  };

  // With `full`, everything (the pairs only when `pairs_too`); else only
  // what the last round changed (the rest is as it was found the round
  // before).
  const auto find_broken = [&](bool full, bool pairs_too) {
    Broken broken;
    const char* only = full ? nullptr : changed.data();
    if (pairs_too) {
      const Intersection_Finder finder(model, topology);
      for (const Triangle_Pair& pair : finder.Find(model, only)) {
        broken.pairs.push_back(pair.first);
        broken.pairs.push_back(pair.second);
      }
    }
    // Zero-area triangles, non-manifold edges, and vertices made of
    // interior ones that do not lie inside the manifold; in fixed blocks,
    // joined in order.
    const int64_t triangles = static_cast<int64_t>(model.Triangle_Count());
    constexpr int64_t kBlock = 1 << 13;
    std::vector<std::vector<int32_t>> found(static_cast<size_t>((triangles + kBlock - 1) / kBlock));
    vtkSMPTools::For(int64_t{0}, static_cast<int64_t>(found.size()), int64_t{1},
                     [&](int64_t first, int64_t last) {
      for (int64_t block = first; block < last; ++block) {
        for (int64_t t = block * kBlock; t < std::min(triangles, (block + 1) * kBlock); ++t) {
          if (only != nullptr && !only[t]) continue;
          bool bad = Zero_Area(model, static_cast<int32_t>(t));
          for (int k = 0; k < 3 && !bad; ++k) {
            bad = topology.partner[3 * size_t(t) + k] == kNonManifold;
          }
          // Each vertex once in a full check (from the triangle of its
          // first half-edge), from every changed triangle otherwise.
          for (int k = 0; k < 3 && !bad; ++k) {
            const int32_t v = model.triangles[3 * size_t(t) + k];
            const bool inner = stands[v] >= 0 || source.interior[-1 - stands[v]];
            bad = inner && (only != nullptr || topology.out[topology.out_start[v]] / 3 == t) &&
                  !Interior_Vertex(topology, v);
          }
          if (bad) found[block].push_back(static_cast<int32_t>(t));
        }
      }
    });
    for (const std::vector<int32_t>& part : found) {
      for (int32_t t : part) {
        broken.triangles.push_back(t);
        // A vertex of a broken fan takes its whole fan along.
        for (int k = 0; k < 3; ++k) {
          const int32_t v = model.triangles[3 * size_t(t) + k];
          const bool inner = stands[v] >= 0 || source.interior[-1 - stands[v]];
          if (!inner || Interior_Vertex(topology, v)) continue;
          for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
            broken.triangles.push_back(topology.out[i] / 3);
          }
        }
      }
    }
    if (!full) return broken;
    // Small closed shells turned over or crushed by the collapses.
    const Solids shells = Find_Shells(model, topology);
    std::vector<char> small(shells.shells.size(), 0);
    bool any_small = false;
    for (size_t s = 0; s < shells.shells.size(); ++s) {
      small[s] = shells.shells[s].closed && shells.shells[s].triangles <= kSmallShell;
      any_small |= small[s] != 0;
    }
    if (any_small) {
      const std::vector<double> was = fine_volumes(shells, small);
      for (size_t t = 0; t < model.Triangle_Count(); ++t) {
        const int32_t s = shells.shell_of_triangle[t];
        if (small[s] && !Shell_Survives(was[s], shells.shells[s].volume)) {
          broken.triangles.push_back(static_cast<int32_t>(t));
        }
      }
    }
    return broken;
  };

  // Undoes one step at each corner of triangle t: opens its cluster, or
  // takes its smoothing back a level. False when nothing is left to undo.
  const auto undo = [&](int32_t t) {
    bool any = false;
    for (int k = 0; k < 3; ++k) {
      const int32_t who = stands[model.triangles[3 * size_t(t) + k]];
      if (who >= 0) {
        // Shut at the last rebuild: opened now, or already this round.
        if (!open[who]) {
          open[who] = 1;
          ++result.collapses_undone;
        }
        any = true;
        continue;
      }
      // One step a round: a vertex of several broken triangles goes back
      // once.
      const int32_t v = -1 - who;
      const size_t i = 3 * static_cast<size_t>(v);
      if (touched[v]) {
        any = true;
      } else if (level[v] < 2 &&
                 !std::equal(&fine.points[i], &fine.points[i] + 3, &source.unsmoothed[i])) {
        result.held_back += level[v] == 0;
        ++level[v];
        touched[v] = 1;
        any = true;
      }
    }
    return any;
  };

  // Rounds of undoing, each checking what the last changed; when that
  // finds nothing, a full check of the rest (every pair has been checked
  // since it last changed, unless something could not be undone) says
  // whether the model is whole.
  bool full = true, pairs_too = true;
  for (int round = 0;; ++round) {
    const Broken broken = find_broken(full, pairs_too);
    pairs_too = true;
    if (broken.pairs.empty() && broken.triangles.empty()) {
      if (full) break;
      full = true;
      pairs_too = false;
      continue;
    }
    const int64_t opened = result.collapses_undone;
    bool progress = false;
    if (round < kRounds) {
      std::fill(touched.begin(), touched.end(), 0);
      for (int32_t t : broken.pairs) progress |= undo(t);
      for (int32_t t : broken.triangles) progress |= undo(t);
    }
    if (!progress) {
      // Out of rounds, or nothing left to undo around what is broken (it
      // was there before smoothing): counted on the whole model.
      if (!full) {
        full = true;
        continue;
      }
      result.pairs_left = static_cast<int64_t>(broken.pairs.size() / 2);
      result.defects_left = static_cast<int64_t>(broken.triangles.size());
      break;
    }
    // The fine vertices of clusters just opened are new to the model.
    if (result.collapses_undone > opened) {
      for (int32_t v = 0; v < fine_vertices; ++v) {
        if (!open[map[v]] || stands[at[v]] < 0) continue;
        touched[v] = 1;
        // Where the decimated model meets itself, smoothing has nearly
        // always brought two sheets together: the vertices opened come
        // back half-way at once (half the rounds on the real head series).
        const size_t i = 3 * static_cast<size_t>(v);
        if (!std::equal(&fine.points[i], &fine.points[i] + 3, &source.unsmoothed[i])) {
          level[v] = 1;
          ++result.held_back;
        }
      }
    }
    rebuild();
    full = false;
  }
  return result;
}

}  // namespace orvex
