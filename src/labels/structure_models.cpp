#include "labels/structure_models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <limits>
#include <utility>

#include <vtkSMPTools.h>

#include "labels/label_smooth.h"
#include "mesh/decimate.h"
#include "mesh/distance.h"
#include "mesh/hold_back.h"
#include "mesh/intersections.h"
#include "mesh/move.h"
#include "mesh/solids.h"
#include "mesh/topology.h"
#include "mesh/undo.h"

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

// Decimates each piece of a sheet (the triangles between one pair of
// sides, connected across their edges) on its own. Its rim never moves, so
// its points are found again by their positions, and any version of a
// piece fits the others. A piece that passes through itself once decimated
// has its collapses there undone or is decimated to a larger share (see
// below). Where two pieces of one structure (sharing a side other than
// background) pass through each other, both are decimated again to the
// square root of the share, then to its fourth root, then left whole, round
// by round until no such pair is left. False when a piece's rim holds two
// points at one position (no piece's points could then be told apart): the
// surfaces are left as they were.
bool Decimate_Sheets(Label_Surfaces& s, double share, double bound) {
  const size_t triangles = s.inner.size();
  std::vector<int64_t> order(triangles);
  for (size_t t = 0; t < triangles; ++t) order[t] = int64_t(t);
  const auto key = [&](int64_t t) {
    return std::make_pair(s.inner[size_t(t)], s.outer[size_t(t)]);
  };
  // Each connected piece of a sheet (across its edges) on its own, named
  // by its first triangle.
  std::vector<int64_t> piece(triangles);
  for (size_t t = 0; t < triangles; ++t) piece[t] = int64_t(t);
  const auto root = [&](int64_t t) {
    while (piece[size_t(t)] != t) t = piece[size_t(t)] = piece[size_t(piece[size_t(t)])];
    return t;
  };
  {
    const Topology whole = Build_Topology(s.mesh);
    for (size_t h = 0; h < whole.partner.size(); ++h) {
      const int32_t o = whole.partner[h];
      if (o < 0) continue;
      const int64_t a = int64_t(h / 3), b = int64_t(o / 3);
      if (key(a) != key(b)) continue;
      const int64_t ra = root(a), rb = root(b);
      piece[size_t(std::max(ra, rb))] = std::min(ra, rb);
    }
    for (size_t t = 0; t < triangles; ++t) piece[t] = root(int64_t(t));
  }
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return std::make_pair(key(a), piece[size_t(a)]) < std::make_pair(key(b), piece[size_t(b)]);
  });
  std::vector<size_t> starts;  // of each piece in `order`, and the end
  for (size_t t = 0; t < triangles; ++t) {
    if (t == 0 || piece[size_t(order[t])] != piece[size_t(order[t - 1])]) starts.push_back(t);
  }
  starts.push_back(triangles);
  const size_t pieces = starts.size() - 1;
  Large_Vector<float> points = s.mesh.points;  // new points go at the end
  using Position = std::array<float, 3>;
  struct Hash {
    size_t operator()(const Position& p) const {
      uint32_t bits[3];
      std::memcpy(bits, p.data(), sizeof bits);
      return (size_t(bits[0]) * 73856093u) ^ (size_t(bits[1]) * 19349663u) ^
             (size_t(bits[2]) * 83492791u);
    }
  };
  // Piece i's triangles (indices into `points`), decimated to a share or
  // whole.
  std::vector<std::vector<int32_t>> version(pieces);
  const auto make = [&](size_t i, double part, bool whole) {
    const size_t first = starts[i], last = starts[i + 1];
    std::vector<int32_t> ids;
    for (size_t j = first; j < last; ++j) {
      const int32_t* c = &s.mesh.triangles[3 * size_t(order[j])];
      ids.insert(ids.end(), c, c + 3);
    }
    version[i].clear();
    if (whole) {
      version[i] = std::move(ids);
      return true;
    }
    // The piece as a mesh of its own.
    Mesh sheet;
    std::vector<int32_t> vertices(ids);
    std::sort(vertices.begin(), vertices.end());
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
    for (int32_t v : vertices) {
      const float* p = &s.mesh.points[3 * size_t(v)];
      sheet.points.insert(sheet.points.end(), p, p + 3);
    }
    for (int32_t v : ids) {
      sheet.triangles.push_back(int32_t(std::lower_bound(vertices.begin(), vertices.end(), v) -
                                        vertices.begin()));
    }
    const Topology topology = Build_Topology(sheet);
    std::unordered_map<Position, int32_t, Hash> rim;
    for (size_t h = 0; h < topology.partner.size(); ++h) {
      if (topology.partner[h] >= 0) continue;
      for (const int32_t local : {sheet.triangles[h], sheet.triangles[Next_Half_Edge(int32_t(h))]}) {
        const float* p = &sheet.points[3 * size_t(local)];
        const auto inserted = rim.insert({{p[0], p[1], p[2]}, vertices[size_t(local)]});
        if (!inserted.second && inserted.first->second != vertices[size_t(local)]) return false;
      }
    }
    // Where the decimated piece passes through itself, either its
    // collapses there are undone (see mesh/undo.h) or it is decimated to
    // a larger share, up to the whole piece: whichever leaves fewer
    // triangles.
    Mesh undone;
    bool undid = false;
    for (;;) {
      if (part >= 1) {
        if (undid) {
          sheet = std::move(undone);
        } else {
          whole = true;
        }
        break;
      }
      Decimate_Limits limits;
      limits.target_triangles = std::max<int64_t>(1, std::llround(part * double(last - first)));
      limits.max_quadric_error_mm = bound;
      Mesh decimated;
      Topology decimated_topology;
      Decimate_Map map;
      Decimate(sheet, topology, limits, &decimated, &decimated_topology, &map);
      if (undid && decimated.Triangle_Count() >= undone.Triangle_Count()) {
        sheet = std::move(undone);
        break;
      }
      if (Find_Intersections(decimated, decimated_topology).empty()) {
        sheet = std::move(decimated);
        break;
      }
      if (!undid) {
        undone = decimated;
        Topology undone_topology = decimated_topology;
        undid = Undo_Where_Broken(undone, undone_topology,
                                  {sheet, sheet.points, map.interior, map.vertex})
                    .pairs_left == 0;
      }
      // (From the share the bound left, when it stopped first.)
      part = 1.3 * std::max(part, double(decimated.Triangle_Count()) / double(last - first));
    }
    if (whole) {
      version[i] = std::move(ids);
      return true;
    }
    // Back into the whole: the rim's points as they were, the others anew.
    std::vector<int32_t> global(sheet.Vertex_Count());
    for (size_t v = 0; v < global.size(); ++v) {
      const float* p = &sheet.points[3 * v];
      const auto found = rim.find({p[0], p[1], p[2]});
      if (found != rim.end()) {
        global[v] = found->second;
      } else {
        global[v] = static_cast<int32_t>(points.size() / 3);
        points.insert(points.end(), p, p + 3);
      }
    }
    for (int32_t v : sheet.triangles) version[i].push_back(global[size_t(v)]);
    return true;
  };
  for (size_t i = 0; i < pieces; ++i) {
    if (!make(i, share, false)) return false;
  }

  // The whole from the pieces' versions, its points those its triangles
  // use, in order.
  Mesh joined;
  std::vector<int32_t> piece_of;  // of each triangle of `joined`
  const auto join = [&]() {
    Large_Vector<int32_t> index(points.size() / 3, -1);
    joined = Mesh();
    piece_of.clear();
    for (size_t i = 0; i < pieces; ++i) {
      for (const int32_t v : version[i]) {
        if (index[size_t(v)] < 0) {
          index[size_t(v)] = static_cast<int32_t>(joined.Vertex_Count());
          joined.points.insert(joined.points.end(), &points[3 * size_t(v)],
                               &points[3 * size_t(v)] + 3);
        }
        joined.triangles.push_back(index[size_t(v)]);
      }
      piece_of.insert(piece_of.end(), version[i].size() / 3, static_cast<int32_t>(i));
    }
  };
  const auto shares_structure = [&](size_t a, size_t b) {
    const auto x = key(order[starts[a]]), y = key(order[starts[b]]);
    for (const int32_t side : {x.first, x.second}) {
      if (side != kBackground && (side == y.first || side == y.second)) return true;
    }
    return false;
  };
  std::vector<int> level(pieces, 0);  // 0: the share, 1: its root, 2: fourth root, 3: whole
  for (int round = 1;; ++round) {
    join();
    std::vector<char> again(pieces, 0);
    for (const Triangle_Pair& pair : Find_Intersections(joined)) {
      const size_t a = size_t(piece_of[size_t(pair.first)]);
      const size_t b = size_t(piece_of[size_t(pair.second)]);
      if (!shares_structure(a, b)) continue;
      again[a] = level[a] < 3;
      again[b] = level[b] < 3;
    }
    if (std::find(again.begin(), again.end(), 1) == again.end()) break;
    // A piece found later catches up, so that three rounds end it.
    for (size_t i = 0; i < pieces; ++i) {
      if (!again[i]) continue;
      level[i] = std::min(3, std::max(level[i] + 1, round));
      if (level[i] == 3 || !make(i, std::pow(share, 1.0 / double(1 << level[i])), false)) {
        make(i, 1, true);
      }
    }
  }
  Large_Vector<int32_t> inner_out, outer_out;
  for (const int32_t i : piece_of) {
    const auto sides = key(order[starts[size_t(i)]]);
    inner_out.push_back(sides.first);
    outer_out.push_back(sides.second);
  }
  s.mesh = std::move(joined);
  s.inner = std::move(inner_out);
  s.outer = std::move(outer_out);
  return true;
}

// The lowest point of any triangle at `points` (points of dropped islands
// aside), per block of corners on all threads (a minimum is the same in any
// order).
std::array<float, 3> Lowest_Corner(const Mesh& mesh, const Large_Vector<float>& points) {
  const float inf = std::numeric_limits<float>::infinity();
  constexpr size_t kCorners = size_t{1} << 16;
  const Large_Vector<int32_t>& corners = mesh.triangles;
  const size_t blocks = (corners.size() + kCorners - 1) / kCorners;
  std::vector<std::array<float, 3>> lows(blocks, {inf, inf, inf});
  vtkSMPTools::For(size_t{0}, blocks, size_t{1}, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      std::array<float, 3>& low = lows[b];
      for (size_t c = b * kCorners; c < std::min(corners.size(), (b + 1) * kCorners); ++c) {
        const float* p = &points[3 * size_t(corners[c])];
        for (int a = 0; a < 3; ++a) low[size_t(a)] = std::min(low[size_t(a)], p[a]);
      }
    }
  });
  std::array<float, 3> low = {inf, inf, inf};
  for (const std::array<float, 3>& l : lows) {
    for (size_t a = 0; a < 3; ++a) low[a] = std::min(low[a], l[a]);
  }
  return low;
}

// Adds `move` to every point on all threads. Rounding is monotonic, so the
// lowest point lands on 0, none below.
void Add_Move(Large_Vector<float>& points, const std::array<double, 3>& move) {
  vtkSMPTools::For(size_t{0}, points.size() / 3, size_t{1} << 14, [&](size_t first, size_t last) {
    for (size_t i = 3 * first; i < 3 * last; ++i) {
      points[i] = static_cast<float>(points[i] + move[i % 3]);
    }
  });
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
  const bool decimating = options.decimate < 1;
  std::vector<double> before;
  std::vector<Surface_Move> moves(static_cast<size_t>(count));
  Large_Vector<float> unsmoothed;  // for holding back and decimation's distance
  Topology out_lists;              // the smoothing's, for holding back
  if (smoothing) unsmoothed = Copy_Of(surfaces.mesh.points);
  if (smoothing) {
    before = Structure_Volumes(surfaces, count);
    moves = Smooth_Label_Surfaces(surfaces, count, options.smooth, &out_lists, &unsmoothed);
  }
  // The move into the positive octant comes before anything is checked, so
  // that the checks see the points as written: rounding the moved points of
  // a smoothed surface flattens and joins triangles that were whole (seen
  // on a 100-structure map), and no choice of the floats beside a point
  // mends every such place. The lowest point of the surfaces as traced and
  // as smoothed goes to zero, so a point held back stays above it too.
  if (options.to_positive_octant && surfaces.mesh.Triangle_Count() > 0) {
    const std::array<float, 3> low = Lowest_Corner(surfaces.mesh, surfaces.mesh.points);
    std::array<float, 3> lowest = low;
    if (smoothing) {
      const std::array<float, 3> traced = Lowest_Corner(surfaces.mesh, unsmoothed);
      for (int a = 0; a < 3; ++a) lowest[size_t(a)] = std::min(low[size_t(a)], traced[size_t(a)]);
    }
    for (int a = 0; a < 3; ++a) (*move)[size_t(a)] = -static_cast<double>(lowest[size_t(a)]);
    Add_Move(surfaces.mesh.points, *move);
    if (smoothing) Add_Move(unsmoothed, *move);
  }
  // Whether the structures are known free of broken triangles as written;
  // else each is counted.
  bool clean = false;
  if (smoothing) {
    // Where the filter made triangles of the sheets meet, their vertices'
    // moves are taken back (a pair within one structure is a pair of the
    // sheets); the moves found above still bound how far points went.
    // Holding back needs only the out lists, not the partners (their
    // memory is the peak); the smoothing made them.
    const Hold_Back_Result held =
        Hold_Back(surfaces.mesh, out_lists, unsmoothed);
    out_lists = Topology();
    // A structure's pairs are pairs of the whole (the same triangles,
    // points and shared vertices), so none left there means none in any.
    clean = !decimating && held.pairs_left == 0 && held.zero_area_left == 0;
  }
  if (stop(0.4)) return {};
  const std::vector<double> after =
      smoothing ? Structure_Volumes(surfaces, count) : std::vector<double>();
  // Decimation, sheet by sheet; the distance is then measured against the
  // surfaces before smoothing.
  std::vector<Mesh> references;
  std::vector<int64_t> before_decimation;
  if (decimating) {
    before_decimation.assign(size_t(count), 0);
    for (size_t t = 0; t < surfaces.inner.size(); ++t) {
      ++before_decimation[size_t(surfaces.inner[t])];
      if (surfaces.outer[t] != kBackground) ++before_decimation[size_t(surfaces.outer[t])];
    }
    if (smoothing) surfaces.mesh.points.swap(unsmoothed);
    references = Structure_Meshes(surfaces, wanted);
    if (smoothing) surfaces.mesh.points.swap(unsmoothed);
    if (!Decimate_Sheets(surfaces, options.decimate, options.max_error_mm)) {
      references.clear();
    }
    // A collapsed vertex may be placed a little below the lowest point.
    if (options.to_positive_octant && surfaces.mesh.Triangle_Count() > 0) {
      const std::array<float, 3> low = Lowest_Corner(surfaces.mesh, surfaces.mesh.points);
      std::array<double, 3> lift{};
      for (int a = 0; a < 3; ++a) lift[size_t(a)] = std::max(0.0, -static_cast<double>(low[size_t(a)]));
      if (lift != std::array<double, 3>{0, 0, 0}) {
        Move_Points(surfaces.mesh, lift, {0, 0, 0});
        for (Mesh& reference : references) Add_Move(reference.points, lift);
        for (int a = 0; a < 3; ++a) (*move)[size_t(a)] += lift[size_t(a)];
      }
    }
  }
  if (stop(0.5)) return {};
  // The models hold all that is left of the surfaces: they go before the
  // models are measured, which takes memory of its own on every thread.
  // The points before smoothing are done with (the references hold what
  // decimation's distance needs).
  unsmoothed = Large_Vector<float>();
  std::vector<Mesh> meshes = Take_Structure_Meshes(surfaces, wanted);
  if (stop(0.6)) return {};

  std::vector<Structure_Model> models;
  for (int32_t s = 0; s < count; ++s) {
    if (!wanted[s]) continue;
    Structure_Model model;
    model.structure = s;
    model.components_removed = removed[size_t(s)];
    model.mesh = std::move(meshes[size_t(s)]);
    models.push_back(std::move(model));
  }
  // Each model measured on its own, the models on all threads: one model's
  // measures alone keep few threads busy.
  vtkSMPTools::For(size_t{0}, models.size(), size_t{1}, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      Structure_Model& model = models[i];
      const size_t s = size_t(model.structure);
      if (model.mesh.Triangle_Count() == 0) continue;
      model.measures = Measure(model.mesh);
      if (!clean) {
        model.self_intersections = static_cast<int64_t>(Find_Intersections(model.mesh).size());
      }
      model.max_error_mm = moves[s].max_mm;
      model.mean_error_mm = moves[s].mean_mm;
      model.triangles_before = decimating ? before_decimation[s]
                                          : int64_t(model.mesh.Triangle_Count());
      if (!references.empty()) {
        const Surface_Distance distance = Measure_Distance(model.mesh, references[s]);
        model.max_error_mm = distance.max_mm;
        model.mean_error_mm = distance.mean_mm;
      }
      if (smoothing && before[s] != 0) {
        model.volume_change_percent = 100 * (after[s] / before[s] - 1);
      }
    }
  });
  if (stop(1)) return {};
  return models;
}

}  // namespace orvex
