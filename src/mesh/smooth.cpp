#include "mesh/smooth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/large_vector.h"
#include "mesh/low_pass.h"
#include "mesh/measure.h"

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
  Large_Vector<std::array<double, 3>> area(mesh.Triangle_Count());
  std::vector<double> part(static_cast<size_t>(blocks));
  for (int step = 0; step < 2; ++step) {
    const double volume = Six_Volume(mesh.points.data(), mesh.triangles) / 6;
    // Each triangle's area vector once; a vertex sums its triangles'.
    vtkSMPTools::For(0, static_cast<int64_t>(area.size()), kBlock, [&](int64_t first, int64_t last) {
      for (int64_t t = first; t < last; ++t) {
        Area_Vector(mesh.points.data(), &mesh.triangles[3 * size_t(t)], area[t].data());
      }
    });
    // Each moving vertex's unit normal, and d volume / d offset.
    vtkSMPTools::For(0, blocks, 1, [&](int64_t first, int64_t last) {
      for (int64_t block = first; block < last; ++block) {
        double slope = 0;
        for (int64_t v = block * kBlock; v < std::min(vertices, (block + 1) * kBlock); ++v) {
          float* d = &direction[3 * size_t(v)];
          d[0] = d[1] = d[2] = 0;
          if (!moving[v]) continue;
          double g[3] = {0, 0, 0};
          for (int32_t i = topology.out_start[v]; i < topology.out_start[v + 1]; ++i) {
            const std::array<double, 3>& n = area[topology.out[i] / 3];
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

}  // namespace

int64_t Smooth(Mesh& mesh, double factor) {
  if (!(factor > 0) || mesh.Triangle_Count() == 0) return 0;
  return Smooth(mesh, Build_Topology(mesh), factor);
}

int64_t Smooth(Mesh& mesh, const Topology& topology, double factor) {
  if (!(factor > 0) || mesh.Triangle_Count() == 0) return 0;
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

  Large_Vector<float> before;
  Low_Pass(mesh.points, moving, start, neighbour.data(), factor, &before);
  neighbour = Large_Vector<int32_t>();

  Restore_Volume(mesh, topology, moving, before.data());

  // Put back the vertices of any triangle that lost its area, until none.
  const int64_t triangles = static_cast<int64_t>(mesh.Triangle_Count());
  Large_Vector<char> flat(static_cast<size_t>(triangles));
  vtkSMPTools::For(0, triangles, kBlock, [&](int64_t first, int64_t last) {
    for (int64_t t = first; t < last; ++t) flat[t] = Zero_Area(mesh, int32_t(t));
  });
  int64_t restored = 0;
  for (bool again = std::find(flat.begin(), flat.end(), 1) != flat.end(); again;) {
    again = false;
    for (int64_t t = 0; t < triangles; ++t) {
      if (!flat[t] || !(flat[t] = Zero_Area(mesh, int32_t(t)))) continue;
      for (int k = 0; k < 3; ++k) {
        const size_t v = static_cast<size_t>(corner[3 * t + k]);
        bool moved = false;
        for (int i = 0; i < 3; ++i) {
          moved |= mesh.points[3 * v + i] != before[3 * v + i];
          mesh.points[3 * v + i] = before[3 * v + i];
        }
        restored += moved;
        if (!moved) continue;
        // Triangles around a put-back vertex are checked on the next round.
        for (int32_t i = start[v]; i < start[v + 1]; ++i) {
          flat[topology.out[i] / 3] = 1;
          again = true;
        }
      }
    }
  }
  return restored;
}

}  // namespace orvex
