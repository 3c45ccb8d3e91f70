#include "mesh/clean.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "mesh/decimate.h"
#include "mesh/distance.h"
#include "mesh/hold_back.h"
#include "mesh/intersections.h"
#include "mesh/smooth.h"
#include "mesh/solids.h"
#include "mesh/undo.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

std::string Text(const char* format, double a, double b = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Where each stage's progress starts, as a fraction of the clean-up's: the
// stage table's shares of its stages, in proportion.
constexpr std::array<double, kCleanStageCount + 1> Stage_Starts() {
  std::array<double, kCleanStageCount + 1> start{};
  const double whole = Stage_Shares(kFirstCleanStage, kFirstCleanStage + kCleanStageCount - 1);
  for (int s = 1; s <= kCleanStageCount; ++s) {
    start[s] = Stage_Shares(kFirstCleanStage, kFirstCleanStage + s - 1) / whole;
  }
  return start;
}
constexpr std::array<double, kCleanStageCount + 1> kStageStart = Stage_Starts();

std::array<double, 3> Centre(const Mesh& mesh) {
  std::array<double, 3> centre{};
  const size_t n = mesh.Vertex_Count();
  for (size_t v = 0; v < n; v += 1 + n / 1024) {
    for (int k = 0; k < 3; ++k) centre[k] += mesh.points[3 * v + k];
  }
  const double samples = std::ceil(double(n) / (1 + n / 1024));
  for (double& c : centre) c /= samples > 0 ? samples : 1;
  return centre;
}

}  // namespace

Clean_Result Clean_Mesh(Mesh& mesh, const Clean_Options& options,
                        const std::function<bool(double, const char*)>& progress) {
  Clean_Result result;
  Clock::time_point mark = Clock::now();
  int stage = 0;  // from kFirstCleanStage
  const auto stop = [&](double within) {
    return progress &&
           !progress(kStageStart[stage] + within * (kStageStart[stage + 1] -
                                                    kStageStart[stage]),
                     kStageTable[kFirstCleanStage + stage].name);
  };
  const auto next_stage = [&] {
    const Clock::time_point now = Clock::now();
    result.seconds[stage] = std::chrono::duration<double>(now - mark).count();
    mark = now;
    ++stage;
  };
  const auto cancelled = [&] {
    mesh = Mesh();
    result.status = Clean_Status::kCancelled;
    result.message = "cancelled";
    return result;
  };
  const auto empty = [&](std::string message) {
    mesh = Mesh();
    result.status = Clean_Status::kEmpty;
    result.message = std::move(message);
    return result;
  };
  if (mesh.Triangle_Count() == 0) return empty("the surface has no triangles");

  // One topology serves every stage: the islands stage and smoothing keep it
  // up to date, and decimation hands back the result's.
  if (stop(0)) return cancelled();
  Topology topology = Build_Topology(mesh);

  // Islands.
  Solids shells;  // the result's, when the islands stage has them
  result.components_removed =
      Remove_Islands(mesh, topology, options.keep_largest, options.min_volume_mm3,
                     &result.largest, &shells);
  if (mesh.Triangle_Count() == 0) {
    return empty(options.min_volume_mm3 > 0
                     ? Text("no solid encloses %g mm3 or more", options.min_volume_mm3)
                     : "no solid has a positive volume");
  }
  next_stage();

  const bool smoothing = options.smooth > 0;
  const bool decimating = options.decimate < 1 || options.max_error_mm > 0;
  // With smoothing, the points before it (one for each vertex left: the
  // cavities smoothing removes are gone from them too): what the error is
  // measured from and what undoing goes back to.
  Large_Vector<float> unsmoothed;
  int64_t smoothing_held_back = 0;

  // Smoothing. When decimation follows, its result is checked instead of
  // the smoothed surface, ten times the size (see Smooth).
  if (stop(0)) return cancelled();
  if (smoothing) {
    const std::array<double, 3> centre = Centre(mesh);
    const double before = Signed_Volume(mesh, centre);
    const Smooth_Result smoothed =
        Smooth(mesh, topology, options.smooth, &unsmoothed, /*hold_back=*/!decimating, &shells);
    shells = Solids();
    const double after = Signed_Volume(mesh, centre);
    result.volume_change_percent = before != 0 ? 100 * (after / before - 1) : 0;
    result.cavities_removed = smoothed.cavities_removed;
    result.cavities_removed_mm3 = smoothed.cavities_removed_mm3;
    smoothing_held_back = smoothed.held_back;
    result.held_back = smoothed.held_back;
    result.self_intersections = smoothed.pairs_left;
  }
  next_stage();

  // Decimation, then the distance; with a bound, less reduction each time the
  // measured distance exceeds it, and none at last.
  result.triangles_before = static_cast<int64_t>(mesh.Triangle_Count());
  if (stop(0)) return cancelled();
  Decimate_Limits limits;
  if (options.decimate < 1) {
    const double target = std::round(options.decimate * double(result.triangles_before));
    if (target < 1) {
      return empty(Text("decimation to %g of %.0f triangles keeps none",
                        options.decimate, double(result.triangles_before)));
    }
    limits.target_triangles = static_cast<int64_t>(target);
  }
  limits.max_quadric_error_mm = options.max_error_mm;
  // The surface decimation starts from: each attempt's, and what undoing
  // rebuilds the result from.
  Mesh fine;
  if (decimating) fine = std::move(mesh);
  // The distance of the model from the surface before smoothing, on the
  // triangles of the surface before decimation (lent, not copied).
  const auto distance = [&](const Topology* model_topology) {
    if (!smoothing) return Measure_Distance(mesh, fine, model_topology);
    Mesh reference;
    reference.points.swap(unsmoothed);
    if (decimating) reference.triangles.swap(fine.triangles);
    else reference.triangles = mesh.triangles;
    const Surface_Distance measured = Measure_Distance(mesh, reference, model_topology);
    reference.points.swap(unsmoothed);
    if (decimating) reference.triangles.swap(fine.triangles);
    return measured;
  };
  double decimation_seconds = 0, error_seconds = 0;
  Topology decimated;  // the result's, when decimation ran
  Decimate_Map map;
  bool decimated_now = false;
  constexpr int kAttempts = 6;
  for (int attempt = 1;; ++attempt) {
    result.decimation_attempts = attempt;
    Clock::time_point start = Clock::now();
    decimated_now = attempt <= kAttempts && decimating;
    if (decimated_now) {
      // Without a bound there is one attempt: the topology is not needed
      // again, and goes as soon as the decimation has loaded the mesh.
      if (options.max_error_mm > 0) {
        Decimate(fine, topology, limits, &mesh, &decimated, &map);
      } else {
        Decimate(fine, std::move(topology), limits, &mesh, &decimated, &map);
      }
      const Undo_Result undone = Undo_Where_Broken(
          mesh, decimated, {fine, smoothing ? unsmoothed : fine.points, map.interior, map.vertex});
      result.collapses_undone = undone.collapses_undone;
      result.held_back = smoothing_held_back + undone.held_back;
      result.self_intersections = undone.pairs_left;
    } else if (decimating) {
      // No decimation after all: the smoothed surface is held back itself.
      mesh = fine;
      if (smoothing) {
        const Hold_Back_Result held = Hold_Back(mesh, topology, unsmoothed);
        result.held_back = smoothing_held_back + held.vertices;
        result.self_intersections = held.pairs_left;
      } else {
        result.self_intersections =
            static_cast<int64_t>(Find_Intersections(mesh, topology).size());
      }
    }
    decimation_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (stop(std::min(1.0, attempt / double(kAttempts)))) return cancelled();
    start = Clock::now();
    if (smoothing || decimating) {
      const Surface_Distance measured = distance(decimated_now ? &decimated : &topology);
      result.max_error_mm = measured.max_mm;
      result.mean_error_mm = measured.mean_mm;
    } else {
      // Nothing moved: the pairs are the extracted surface's own.
      result.self_intersections =
          static_cast<int64_t>(Find_Intersections(mesh, topology).size());
    }
    error_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!(options.max_error_mm > 0) || result.max_error_mm <= options.max_error_mm) break;
    if (attempt > kAttempts || !decimating) {
      result.status = Clean_Status::kUnbounded;
      result.message = Text(
          "the surface moves up to %.3g mm even without decimation, more than "
          "the %g mm allowed",
          result.max_error_mm, options.max_error_mm);
      break;
    }
    limits.max_quadric_error_mm *= 0.5;
  }
  result.seconds[step::kDecimate - kFirstCleanStage] = decimation_seconds;
  stage = step::kMeasure - kFirstCleanStage;
  if (stop(0)) return cancelled();
  result.seconds[step::kMeasure - kFirstCleanStage] = error_seconds;
  result.measures = Measure(mesh, decimated_now ? decimated : topology);
  if (progress && !progress(1, kStageTable[step::kMeasure].name)) return cancelled();
  return result;
}

}  // namespace orvex
