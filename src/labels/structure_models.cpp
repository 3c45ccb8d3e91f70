#include "labels/structure_models.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "labels/label_smooth.h"
#include "mesh/solids.h"
#include "mesh/topology.h"

namespace orvex {
namespace {

// Drops, per structure, the solids the options drop; returns how many each
// lost.
std::vector<int64_t> Remove_Structure_Islands(Label_Surfaces& s, const std::vector<char>& wanted,
                                              const Structure_Options& options) {
  std::vector<int64_t> removed(wanted.size(), 0);
  if (!options.keep_largest && !(options.min_volume_mm3 > 0)) return removed;
  const size_t triangles = s.inner.size();
  std::vector<char> inner_gone(triangles, 0), outer_gone(triangles, 0);
  std::vector<int64_t> from;
  for (size_t st = 0; st < wanted.size(); ++st) {
    if (!wanted[st]) continue;
    const Mesh mesh = Structure_Mesh(s, int32_t(st), &from);
    if (mesh.Triangle_Count() == 0) continue;
    const Solids solids = Find_Solids(mesh, Build_Topology(mesh));
    const size_t n = solids.solid_volume.size();
    std::vector<char> keep(n, 1);
    if (options.min_volume_mm3 > 0) {
      for (size_t i = 0; i < n; ++i) keep[i] = solids.solid_volume[i] >= options.min_volume_mm3;
    }
    if (options.keep_largest) {
      size_t best = n;
      for (size_t i = 0; i < n; ++i) {
        if (keep[i] && (best == n || solids.solid_volume[i] > solids.solid_volume[best])) best = i;
      }
      std::fill(keep.begin(), keep.end(), 0);
      if (best < n) keep[best] = 1;
    }
    removed[st] = static_cast<int64_t>(std::count(keep.begin(), keep.end(), 0));
    for (size_t t = 0; t < from.size(); ++t) {
      const int32_t solid = solids.shells[size_t(solids.shell_of_triangle[t])].solid;
      if (keep[size_t(solid)]) continue;
      const size_t g = size_t(from[t]);
      (s.inner[g] == int32_t(st) ? inner_gone : outer_gone)[g] = 1;
    }
  }
  // A dropped side becomes background; a triangle with background on both
  // sides goes, and one whose inner side went faces the other way.
  size_t kept = 0;
  for (size_t t = 0; t < triangles; ++t) {
    if (outer_gone[t]) s.outer[t] = kBackground;
    if (inner_gone[t]) {
      if (s.outer[t] == kBackground) continue;
      s.inner[t] = s.outer[t];
      s.outer[t] = kBackground;
      std::swap(s.mesh.triangles[3 * t + 1], s.mesh.triangles[3 * t + 2]);
    }
    for (int k = 0; k < 3; ++k) s.mesh.triangles[3 * kept + k] = s.mesh.triangles[3 * t + k];
    s.inner[kept] = s.inner[t];
    s.outer[kept] = s.outer[t];
    ++kept;
  }
  s.mesh.triangles.resize(3 * kept);
  s.inner.resize(kept);
  s.outer.resize(kept);
  return removed;
}

}  // namespace

std::vector<Structure_Model> Make_Structure_Models(
    Label_Surfaces& surfaces, const std::vector<char>& wanted, const Structure_Options& options,
    const std::function<bool(double)>& progress, std::array<double, 3>* move) {
  *move = {0, 0, 0};
  const auto stop = [&](double fraction) { return progress && !progress(fraction); };
  const int32_t count = static_cast<int32_t>(wanted.size());
  if (stop(0)) return {};
  const std::vector<int64_t> removed = Remove_Structure_Islands(surfaces, wanted, options);
  if (stop(0.1)) return {};

  const bool smoothing = options.smooth > 0;
  std::vector<double> before;
  std::vector<Surface_Move> moves(static_cast<size_t>(count));
  if (smoothing) {
    before = Structure_Volumes(surfaces, count);
    moves = Smooth_Label_Surfaces(surfaces, count, options.smooth);
  }
  if (stop(0.4)) return {};
  const std::vector<double> after =
      smoothing ? Structure_Volumes(surfaces, count) : std::vector<double>();
  if (options.to_positive_octant && surfaces.mesh.Triangle_Count() > 0) {
    // The lowest point of any triangle (points of dropped islands aside).
    const float inf = std::numeric_limits<float>::infinity();
    float low[3] = {inf, inf, inf};
    for (int32_t v : surfaces.mesh.triangles) {
      for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], surfaces.mesh.points[3 * size_t(v) + a]);
    }
    for (int a = 0; a < 3; ++a) (*move)[size_t(a)] = -static_cast<double>(low[a]);
    for (size_t i = 0; i < surfaces.mesh.points.size(); ++i) {
      // Rounding is monotonic, so the lowest point lands on 0, none below.
      float& x = surfaces.mesh.points[i];
      x = static_cast<float>(x + (*move)[i % 3]);
    }
  }
  std::vector<Mesh> meshes = Structure_Meshes(surfaces, wanted);
  if (stop(0.6)) return {};

  std::vector<Structure_Model> models;
  int32_t done = 0;
  const int32_t total = static_cast<int32_t>(std::count(wanted.begin(), wanted.end(), 1));
  for (int32_t s = 0; s < count; ++s) {
    if (!wanted[s]) continue;
    Structure_Model model;
    model.structure = s;
    model.components_removed = removed[size_t(s)];
    model.mesh = std::move(meshes[size_t(s)]);
    if (model.mesh.Triangle_Count() > 0) {
      model.measures = Measure(model.mesh);
      model.max_error_mm = moves[size_t(s)].max_mm;
      model.mean_error_mm = moves[size_t(s)].mean_mm;
      if (smoothing && before[size_t(s)] != 0) {
        model.volume_change_percent = 100 * (after[size_t(s)] / before[size_t(s)] - 1);
      }
    }
    models.push_back(std::move(model));
    if (stop(0.6 + 0.4 * ++done / std::max(total, 1))) return {};
  }
  return models;
}

}  // namespace orvex
