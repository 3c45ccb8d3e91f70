#include "mesh/smooth.h"

#include <cassert>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/hold_back.h"
#include "mesh/large_vector.h"
#include "mesh/low_pass.h"
#include "mesh/measure.h"
#include "mesh/solids.h"

namespace orvex {
namespace {

// Work in fixed blocks, summed in block order: the result does not depend
// on how the threads share the work.
constexpr int64_t kBlock = 1 << 14;

// Twice the area vector of the triangle with corners c of points x: its
// normal, as long as twice its area.
inline void Area_Vector(const float* x, const int32_t* c, double n[3]) {
  const float* a = &x[3 * size_t(c[0])];
  const float* b = &x[3 * size_t(c[1])];
  const float* d = &x[3 * size_t(c[2])];
  const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
  const double v[3] = {double{d[0]} - a[0], double{d[1]} - a[1], double{d[2]} - a[2]};
  n[0] = u[1] * v[2] - u[2] * v[1];
  n[1] = u[2] * v[0] - u[0] * v[2];
  n[2] = u[0] * v[1] - u[1] * v[0];
}

// Six times the enclosed volume of the triangles with corners `x`, measured
// from the first point (any fixed origin will do for a closed surface).
double Six_Volume(const float* x, const Large_Vector<int32_t>& triangles) {
  const int64_t count = static_cast<int64_t>(triangles.size() / 3);
  const int64_t blocks = (count + kBlock - 1) / kBlock;
  std::vector<double> part(static_cast<size_t>(blocks), 0);
  vtkSMPTools::For(0, blocks, 1, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      double sum = 0;
      for (int64_t t = block * kBlock; t < std::min(count, (block + 1) * kBlock); ++t) {
        const int32_t* c = &triangles[3 * size_t(t)];
        double n[3];
        Area_Vector(x, c, n);
        const float* a = &x[3 * size_t(c[0])];
        sum += (double{a[0]} - x[0]) * n[0] + (double{a[1]} - x[1]) * n[1] +
               (double{a[2]} - x[2]) * n[2];
      }
      part[block] = sum;
    }
  });
  double six = 0;
  for (double p : part) six += p;
  return six;
}

// Low-pass filtering shrinks thin and strongly curved parts a little; the
// moving vertices are then pushed out along their normals, all by one
// distance, until the enclosed volume is what it was. The normals are the
// volume's gradient (a sixth of the area vectors around each vertex), so two
// Newton steps land within rounding.
void Restore_Volume(Mesh& mesh, const Topology& topology, const std::vector<char>& moving,
                    const float* original) {
  // An open surface encloses no volume to keep.
  for (int32_t partner : topology.partner) {
    if (partner < 0) return;
  }
  const int64_t vertices = static_cast<int64_t>(mesh.Vertex_Count());
  const int64_t blocks = (vertices + kBlock - 1) / kBlock;
  const double target = Six_Volume(original, mesh.triangles) / 6;
  Large_Vector<float> direction(mesh.points.size());
  std::vector<double> part(static_cast<size_t>(blocks));
  for (int step = 0; step < 2; ++step) {
    const double volume = Six_Volume(mesh.points.data(), mesh.triangles) / 6;
    // Each moving vertex's unit normal, and d volume / d offset. Each
    // triangle's area vector is found at each of its corners: three times
    // the arithmetic costs less than the fresh memory an array of them
    // takes (37 MB for 1.6 million triangles).
    vtkSMPTools::For(0, blocks, 1, [&](int64_t first, int64_t last) {
      for (int64_t block = first; block < last; ++block) {
        double slope = 0;
        for (int64_t v = block * kBlock; v < std::min(vertices, (block + 1) * kBlock); ++v) {
          float* d = &direction[3 * size_t(v)];
          d[0] = d[1] = d[2] = 0;
          if (!moving[v]) continue;
          double g[3] = {0, 0, 0};
          for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
            double n[3];
            Area_Vector(mesh.points.data(), &mesh.triangles[3 * size_t(topology.out[i] / 3)], n);
            for (int k = 0; k < 3; ++k) g[k] += n[k] / 6;
          }
          const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
          if (!(length > 0)) continue;
          slope += length;
          for (int k = 0; k < 3; ++k) d[k] = static_cast<float>(g[k] / length);
        }
        part[block] = slope;
      }
    });
    double slope = 0;
    for (double p : part) slope += p;
    if (!(slope > 0)) return;
    const double offset = (target - volume) / slope;
    vtkSMPTools::For(0, vertices, kBlock, [&](int64_t first, int64_t last) {
      for (int64_t v = first; v < last; ++v) {
        for (int k = 0; k < 3; ++k) {
          float& x = mesh.points[3 * size_t(v) + k];
          x = static_cast<float>(x + offset * direction[3 * size_t(v) + k]);
        }
      }
    });
  }
}

// A closed shell the filter would turn inside out or shrink to less than
// half its volume is put back as it was; a cavity among them with no other
// shell inside its box is removed whole instead (its triangles and the
// vertices only they use go, in `before` too).
void Guard_Shells(Mesh& mesh, Topology& topology, Large_Vector<float>& before,
                  const Solids* known, Smooth_Result* result) {
  Solids found;
  if (known == nullptr || known->shell_of_triangle.size() != mesh.Triangle_Count()) {
    mesh.points.swap(before);
    found = Find_Shells(mesh, topology);  // as they were
    mesh.points.swap(before);
    known = &found;
  }
  const Solids& shells = *known;
  const std::vector<Shell> now =
      Measure_Shells(mesh, topology, shells.shell_of_triangle, shells.shells.size());
  const size_t count = shells.shells.size();
  std::vector<char> crushed(count, 0), removed(count, 0);
  bool any = false;
  for (size_t s = 0; s < count; ++s) {
    const Shell& was = shells.shells[s];
    if (!was.closed) continue;
    const double v0 = was.volume, v1 = now[s].volume;
    crushed[s] = !Shell_Survives(v0, v1);
    any |= crushed[s] != 0;
  }
  if (!any) return;
  const auto inside = [](const std::array<float, 6>& outer, const std::array<float, 6>& inner) {
    return outer[0] <= inner[0] && inner[1] <= outer[1] && outer[2] <= inner[2] &&
           inner[3] <= outer[3] && outer[4] <= inner[4] && inner[5] <= outer[5];
  };
  bool removing = false;
  for (size_t s = 0; s < count; ++s) {
    if (!crushed[s] || !(shells.shells[s].volume < 0)) continue;
    bool nested = false;
    for (size_t u = 0; u < count && !nested; ++u) {
      nested = u != s && inside(shells.shells[s].bounds, shells.shells[u].bounds);
    }
    if (nested) continue;
    removed[s] = 1;
    removing = true;
    ++result->cavities_removed;
    result->cavities_removed_mm3 -= shells.shells[s].volume;
  }
  std::vector<char> back(mesh.Vertex_Count(), 0);
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    const int32_t s = shells.shell_of_triangle[t];
    if (!crushed[s] || removed[s]) continue;
    for (int k = 0; k < 3; ++k) {
      const size_t v = static_cast<size_t>(mesh.triangles[3 * t + k]);
      if (back[v]) continue;
      back[v] = 1;
      result->held_back += !std::equal(&before[3 * v], &before[3 * v] + 3, &mesh.points[3 * v]);
      std::copy(&before[3 * v], &before[3 * v] + 3, &mesh.points[3 * v]);
    }
  }
  if (!removing) return;
  std::vector<char> keep(mesh.Triangle_Count());
  for (size_t t = 0; t < keep.size(); ++t) keep[t] = !removed[shells.shell_of_triangle[t]];
  // A shell that met another along a non-manifold edge leaves it manifold:
  // then the partners are found anew.
  if (std::find(topology.partner.begin(), topology.partner.end(), kNonManifold) !=
      topology.partner.end()) {
    Keep_Triangles(mesh, keep, &before);
    topology = Build_Topology(mesh);
  } else {
    Keep_Triangles(mesh, keep, &topology, &before);
  }
}

}  // namespace

Smooth_Result Smooth(Mesh& mesh, double factor) {
  if (!(factor > 0) || mesh.Triangle_Count() == 0) return {};
  Topology topology = Build_Topology(mesh);
  return Smooth(mesh, topology, factor);
}

Smooth_Result Smooth(Mesh& mesh, Topology& topology, double factor,
                     Large_Vector<float>* unsmoothed, bool hold_back, const Solids* shells) {
  assert(topology.partner.size() == mesh.triangles.size() && "the mesh's own topology");
  if (!(factor > 0) || mesh.Triangle_Count() == 0) {
    if (unsmoothed != nullptr) *unsmoothed = mesh.points;
    return {};
  }
  const int64_t vertices = static_cast<int64_t>(mesh.Vertex_Count());
  const int32_t* start = topology.out_start.data();
  const int32_t* corner = mesh.triangles.data();
  // Each moving vertex's neighbours, in one run per vertex (a fixed vertex
  // has none listed: it stays where it is).
  std::vector<char> moving(static_cast<size_t>(vertices));
  Large_Vector<int32_t> neighbour(topology.out.size());
  vtkSMPTools::For(0, vertices, kBlock, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      moving[v] = Interior_Vertex(topology, static_cast<int32_t>(v));
      for (int32_t i = start[v]; i < start[v + 1]; ++i) {
        neighbour[i] = corner[Next_Half_Edge(topology.out[i])];
      }
    }
  });

  Large_Vector<float> before = Copy_Of(mesh.points);
  Low_Pass(mesh.points, moving, start, neighbour.data(), factor, before);
  neighbour = Large_Vector<int32_t>();

  Restore_Volume(mesh, topology, moving, before.data());

  Smooth_Result outcome;
  Guard_Shells(mesh, topology, before, shells, &outcome);
  if (hold_back) {
    const Hold_Back_Result held = Hold_Back(mesh, topology, before);
    outcome.held_back += held.vertices;
    outcome.pairs_left = held.pairs_left;
    outcome.zero_area_left = held.zero_area_left;
  }
  if (unsmoothed != nullptr) unsmoothed->swap(before);
  return outcome;
}

}  // namespace orvex
