#include "mesh/low_pass.h"

#include <cassert>

#include <algorithm>
#include <cmath>

#include <vtkSMPTools.h>

namespace orvex {

void Low_Pass(Large_Vector<float>& points, const std::vector<char>& moving,
              const int32_t* start, const int32_t* neighbour, double factor,
              const Large_Vector<float>& original) {
  const int64_t vertices = static_cast<int64_t>(points.size() / 3);
  assert(points.size() % 3 == 0 && moving.size() == size_t(vertices) && "a flag per point");
  assert(factor > 0 && start != nullptr && neighbour != nullptr);
  assert(original.size() == points.size() && "the points as they are");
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

  // Chebyshev recursion on the umbrella operator W (the mean of the
  // neighbours): T0 = x, T1 = (x + W x) / 2, T(n+1) = T(n) + W T(n) - T(n-1);
  // the result is the weighted sum of the T(n). A fixed vertex keeps W x = x.
  const size_t n3 = points.size();
  const Large_Vector<float>& before = original;
  // The sum builds up in `points` (a fixed vertex's is never touched), and
  // T(n+1) takes T(n-1)'s place, which only its own vertex reads: two
  // copies of the points besides the original.
  Large_Vector<float> current(n3);
  // W x at v, all three coordinates, into w.
  const auto umbrella = [&](const float* x, int64_t v, float w[3]) {
    const float* own = &x[3 * v];
    if (!moving[v]) {
      w[0] = own[0], w[1] = own[1], w[2] = own[2];
      return;
    }
    float sx = 0, sy = 0, sz = 0;
    for (int32_t i = start[v]; i < start[v + 1]; ++i) {
      const float* p = &x[3 * size_t(neighbour[i])];
      sx += p[0], sy += p[1], sz += p[2];
    }
    const float scale = 1.0f / float(start[v + 1] - start[v]);
    w[0] = sx * scale, w[1] = sy * scale, w[2] = sz * scale;
  };
  float* result = points.data();
  // T(n) from x = T(n-1) and, in place, x_previous = T(n-2).
  const auto pass = [&](int n, const float* x, float* x_previous_next) {
    const float w0 = static_cast<float>(weight[0]), wn = static_cast<float>(weight[n]);
    vtkSMPTools::For(0, vertices, 1 << 13, [&](int64_t first, int64_t last) {
      float w[3];
      if (n == 1) {
        for (int64_t v = first; v < last; ++v) {
          umbrella(x, v, w);
          for (int k = 0; k < 3; ++k) {
            const size_t i = 3 * size_t(v) + k;
            x_previous_next[i] = 0.5f * (x[i] + w[k]);
            if (moving[v]) result[i] = w0 * x[i] + wn * x_previous_next[i];
          }
        }
        return;
      }
      for (int64_t v = first; v < last; ++v) {
        umbrella(x, v, w);
        for (int k = 0; k < 3; ++k) {
          const size_t i = 3 * size_t(v) + k;
          x_previous_next[i] = x[i] + w[k] - x_previous_next[i];
          if (moving[v]) result[i] += wn * x_previous_next[i];
        }
      }
    });
  };
  pass(1, before.data(), current.data());
  Large_Vector<float> other = Copy_Of(before);
  for (int n = 2; n <= kPasses; ++n) {
    // T(n) into `other`, which held T(n-2); it then becomes the current.
    pass(n, current.data(), other.data());
    current.swap(other);
  }
}

}  // namespace orvex
