#include "mesh/smooth.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <vtkSMPTools.h>

#include "mesh/measure.h"
#include "mesh/topology.h"

namespace orvex {
namespace {

double Volume_And_Normals(const Mesh& mesh, std::vector<double>* normals) {
  double six_volume = 0;
  if (normals) normals->assign(mesh.points.size(), 0);
  const float* o = mesh.points.data();  // any fixed origin will do
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    const int32_t* c = &mesh.triangles[3 * t];
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) p[k][i] = mesh.points[3 * size_t(c[k]) + i] - o[i];
    }
    const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    six_volume += p[0][0] * n[0] + p[0][1] * n[1] + p[0][2] * n[2];
    if (!normals) continue;
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) (*normals)[3 * size_t(c[k]) + i] += n[i] / 6;
    }
  }
  return six_volume / 6;
}

// Low-pass filtering shrinks thin and strongly curved parts a little; the
// moving vertices are then pushed out along their normals, all by one
// distance, until the enclosed volume is what it was. The normals are the
// volume's gradient (a third of the areas around each vertex), so two
// Newton steps land within rounding.
void Restore_Volume(Mesh& mesh, const Topology& topology,
                    const std::vector<char>& moving, const std::vector<float>& original) {
  // An open surface encloses no volume to keep.
  for (int32_t partner : topology.partner) {
    if (partner < 0) return;
  }
  Mesh before;
  before.triangles = mesh.triangles;
  before.points = original;
  const double target = Volume_And_Normals(before, nullptr);
  before = Mesh();
  std::vector<double> gradient;
  for (int step = 0; step < 2; ++step) {
    const double volume = Volume_And_Normals(mesh, &gradient);
    double slope = 0;  // d volume / d offset
    for (size_t v = 0; v < moving.size(); ++v) {
      if (!moving[v]) continue;
      const double* g = &gradient[3 * v];
      slope += std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    }
    if (!(slope > 0)) return;
    const double offset = (target - volume) / slope;
    for (size_t v = 0; v < moving.size(); ++v) {
      if (!moving[v]) continue;
      const double* g = &gradient[3 * v];
      const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
      if (!(length > 0)) continue;
      for (int k = 0; k < 3; ++k) {
        mesh.points[3 * v + k] = static_cast<float>(mesh.points[3 * v + k] + offset * g[k] / length);
      }
    }
  }
}

}  // namespace

int64_t Smooth(Mesh& mesh, double factor) {
  if (!(factor > 0) || mesh.Triangle_Count() == 0) return 0;
  constexpr int kPasses = 20;
  const double pass_band = std::pow(10.0, -4 * std::min(factor, 1.0));
  const double kPi = std::acos(-1.0);

  // Filter weights: the cosine series of a low-pass cut at theta_c, times a
  // Hann window, scaled so a constant (a translation) passes unchanged. With
  // 20 terms a cut at the pass band itself would damp the band (the surface
  // shrinks), so the cut is moved up until the response at the pass band is
  // within 0.1% of one; found by bisection.
  const double theta_pb = std::acos(1 - pass_band / 2);
  double weight[kPasses + 1];
  const auto set_weights = [&](double theta_c) {
    double sum = 0;
    for (int n = 0; n <= kPasses; ++n) {
      const double c = n == 0 ? theta_c / kPi : 2 * std::sin(n * theta_c) / (n * kPi);
      weight[n] = c * (0.5 + 0.5 * std::cos(n * kPi / (kPasses + 1)));
      sum += weight[n];
    }
    double response = 0;
    for (int n = 0; n <= kPasses; ++n) {
      weight[n] /= sum;
      response += weight[n] * std::cos(n * theta_pb);
    }
    return response;
  };
  double low = theta_pb, high = kPi;
  for (int step = 0; step < 60; ++step) {
    const double middle = (low + high) / 2;
    (set_weights(middle) < 0.999 ? low : high) = middle;
  }
  set_weights(high);

  const Topology topology = Build_Topology(mesh);
  const int64_t vertices = static_cast<int64_t>(mesh.Vertex_Count());
  std::vector<char> moving(static_cast<size_t>(vertices));
  vtkSMPTools::For(0, vertices, 1 << 14, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) {
      moving[v] = Interior_Vertex(topology, static_cast<int32_t>(v));
    }
  });

  // Chebyshev recursion on the umbrella operator W (the mean of the
  // neighbours): T0 = x, T1 = (x + W x) / 2, T(n+1) = T(n) + W T(n) - T(n-1);
  // the result is the weighted sum of the T(n). A fixed vertex keeps W x = x.
  const size_t n3 = mesh.points.size();
  std::vector<float> before(mesh.points), current(n3), next(n3);
  std::vector<double> result(n3);
  const int32_t* start = topology.out_start.data();
  const int32_t* out = topology.out.data();
  const int32_t* corner = mesh.triangles.data();
  // W x at v, all three coordinates.
  const auto umbrella = [&](const std::vector<float>& x, int64_t v, float w[3]) {
    const float* own = &x[3 * size_t(v)];
    if (!moving[v]) {
      w[0] = own[0], w[1] = own[1], w[2] = own[2];
      return;
    }
    float sx = 0, sy = 0, sz = 0;
    for (int32_t i = start[v]; i < start[v + 1]; ++i) {
      const float* p = &x[3 * size_t(corner[Next_Half_Edge(out[i])])];
      sx += p[0], sy += p[1], sz += p[2];
    }
    const float scale = 1.0f / float(start[v + 1] - start[v]);
    w[0] = sx * scale, w[1] = sy * scale, w[2] = sz * scale;
  };
  const std::vector<float>& x0 = before;
  vtkSMPTools::For(0, vertices, 1 << 13, [&](int64_t first, int64_t last) {
    float w[3];
    for (int64_t v = first; v < last; ++v) {
      umbrella(x0, v, w);
      for (int k = 0; k < 3; ++k) {
        const size_t i = 3 * size_t(v) + k;
        current[i] = 0.5f * (x0[i] + w[k]);
        result[i] = weight[0] * x0[i] + weight[1] * current[i];
      }
    }
  });
  std::vector<float> previous(x0);
  for (int n = 2; n <= kPasses; ++n) {
    vtkSMPTools::For(0, vertices, 1 << 13, [&](int64_t first, int64_t last) {
      float w[3];
      for (int64_t v = first; v < last; ++v) {
        umbrella(current, v, w);
        for (int k = 0; k < 3; ++k) {
          const size_t i = 3 * size_t(v) + k;
          next[i] = current[i] + w[k] - previous[i];
          result[i] += weight[n] * next[i];
        }
      }
    });
    previous.swap(current);
    current.swap(next);
  }
  for (int64_t v = 0; v < vertices; ++v) {
    if (!moving[v]) continue;
    for (int k = 0; k < 3; ++k) {
      mesh.points[3 * size_t(v) + k] = static_cast<float>(result[3 * size_t(v) + k]);
    }
  }

  Restore_Volume(mesh, topology, moving, before);

  // Put back the vertices of any triangle that lost its area, until none.
  const int64_t triangles = static_cast<int64_t>(mesh.Triangle_Count());
  std::vector<char> flat(static_cast<size_t>(triangles));
  vtkSMPTools::For(0, triangles, 1 << 14, [&](int64_t first, int64_t last) {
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
          flat[out[i] / 3] = 1;
          again = true;
        }
      }
    }
  }
  return restored;
}

}  // namespace orvex
