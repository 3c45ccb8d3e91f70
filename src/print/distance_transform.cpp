#include "print/distance_transform.h"

#include <cmath>
#include <limits>
#include <vector>

#include <vtkSMPThreadLocal.h>
#include <vtkSMPTools.h>

namespace orvex {
namespace {

constexpr double kFar = std::numeric_limits<double>::infinity();

// The scratch of one line: its values, the parabolas of the envelope (their
// apexes and where each begins to be the lowest) and the result.
struct Line {
  std::vector<double> f, d, z;
  std::vector<int> v;
  void Size(int n) {
    f.resize(n);
    d.resize(n);
    v.resize(n);
    z.resize(n + 1);
  }
};

// d[q] = min over p of (step * (q - p))^2 + f[p], for the n values of one
// line; infinite values are no parabola.
void Envelope(int n, double step, Line& line) {
  const double s2 = step * step;
  int k = -1;
  for (int q = 0; q < n; ++q) {
    if (line.f[q] == kFar) continue;
    const double fq = line.f[q] + s2 * q * q;
    // Drop the parabolas the new one lies below from where they began.
    while (k >= 0) {
      const int p = line.v[k];
      const double s = (fq - (line.f[p] + s2 * p * p)) / (2 * s2 * (q - p));
      if (s > line.z[k]) {
        ++k;
        line.v[k] = q;
        line.z[k] = s;
        break;
      }
      --k;
    }
    if (k < 0) {
      k = 0;
      line.v[0] = q;
      line.z[0] = -kFar;
    }
    line.z[k + 1] = kFar;
  }
  if (k < 0) {
    for (int q = 0; q < n; ++q) line.d[q] = kFar;
    return;
  }
  int j = 0;
  for (int q = 0; q < n; ++q) {
    while (line.z[j + 1] < q) ++j;
    const double delta = step * (q - line.v[j]);
    line.d[q] = delta * delta + line.f[line.v[j]];
  }
}

}  // namespace

Large_Vector<float> Squared_Distances(const std::array<int, 3>& size,
                                      const std::array<double, 3>& spacing,
                                      const Large_Vector<uint8_t>& seed) {
  const int64_t nx = size[0], ny = size[1], nz = size[2];
  // Floats between the passes (squared distances of a few hundred mm keep
  // a micrometre), doubles within a line, where the envelope's crossings
  // are found.
  Large_Vector<float> work(static_cast<size_t>(nx * ny * nz));
  const float far = std::numeric_limits<float>::infinity();
  vtkSMPTools::For(0, nx * ny * nz, [&](int64_t first, int64_t last) {
    for (int64_t v = first; v < last; ++v) work[v] = seed[v] ? 0.0f : far;
  });
  vtkSMPThreadLocal<Line> lines;
  // One pass per axis over every line along it: line l of the axis starts
  // at start(l) and steps by `stride`.
  const auto pass = [&](int64_t n, int64_t stride, int64_t line_count, double step,
                        auto start) {
    vtkSMPTools::For(0, line_count, [&](int64_t first, int64_t last) {
      Line& line = lines.Local();
      line.Size(static_cast<int>(n));
      for (int64_t l = first; l < last; ++l) {
        const int64_t base = start(l);
        for (int64_t q = 0; q < n; ++q) line.f[q] = work[base + q * stride];
        Envelope(static_cast<int>(n), step, line);
        for (int64_t q = 0; q < n; ++q) {
          work[base + q * stride] = static_cast<float>(line.d[q]);
        }
      }
    });
  };
  pass(nx, 1, ny * nz, spacing[0], [&](int64_t l) { return l * nx; });
  pass(ny, nx, nx * nz, spacing[1],
       [&](int64_t l) { return (l / nx) * nx * ny + l % nx; });
  pass(nz, nx * ny, nx * ny, spacing[2], [&](int64_t l) { return l; });
  return work;
}

}  // namespace orvex
