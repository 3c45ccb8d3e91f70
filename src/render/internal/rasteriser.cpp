#include "render/internal/rasteriser.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <vtkSMPTools.h>

#include "mesh/large_vector.h"

namespace orvex::render::internal {
namespace {

// Points are snapped to 1/256 of a sample and the edge tests are exact
// integer arithmetic: a sample on an edge shared by two triangles belongs
// to exactly one of them, so a closed surface shows no cracks and no sample
// is drawn twice.
constexpr int kSubBits = 8;
constexpr int64_t kOne = int64_t{1} << kSubBits;
constexpr int64_t kHalf = kOne / 2;
// Rows of samples per band: a band is one task, and its rows are written by
// that task alone.
constexpr int kBandRows = 32;
// Triangles per binning task.
constexpr int64_t kBinBlock = int64_t{1} << 15;

// The light, in the camera's frame (right, up, toward the viewer).
constexpr double kLight[3] = {-0.45, 0.55, 0.70};
constexpr double kAmbient = 0.22;
constexpr double kDiffuse = 0.72;
constexpr double kHighlight = 0.12;  // white, Blinn's, power 16
constexpr double kBackFace = 0.45;   // share of a front face's shade

// Where a vertex lands: sample grid position in fixed point, and nearness.
struct Landed {
  Large_Vector<int32_t> xy;  // x, y per vertex
  Large_Vector<float> z;
};

// The parts laid end to end: part p's vertices start at vertex_base[p],
// its triangles at triangle_base[p].
struct Layout {
  std::vector<int64_t> vertex_base, triangle_base;
  int64_t vertices = 0, triangles = 0;

  explicit Layout(const std::vector<Part>& parts) {
    for (const Part& part : parts) {
      vertex_base.push_back(vertices);
      triangle_base.push_back(triangles);
      vertices += static_cast<int64_t>(part.vertex_count);
      triangles += static_cast<int64_t>(part.triangle_count);
    }
  }
  // The part that holds global triangle `t`.
  size_t Part_Of(int64_t t) const {
    return static_cast<size_t>(
        std::upper_bound(triangle_base.begin(), triangle_base.end(), t) -
        triangle_base.begin() - 1);
  }
};

double Dot(const std::array<double, 3>& a, const float* p) {
  return a[0] * p[0] + a[1] * p[1] + a[2] * p[2];
}

int64_t Floor_Div(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The sample rows (or columns) whose centres lie in [low, high], fixed point.
int64_t First_Centre(int64_t low) { return -Floor_Div(-(low - kHalf), kOne); }
int64_t Last_Centre(int64_t high) { return Floor_Div(high - kHalf, kOne); }

void Land(const std::vector<Part>& parts, const Layout& layout,
          const Camera& camera, int width, int height, Landed& landed) {
  landed.xy.resize(2 * static_cast<size_t>(layout.vertices));
  landed.z.resize(static_cast<size_t>(layout.vertices));
  const double fixed = camera.scale * kOne;
  const double x0 = width * 0.5 * kOne - camera.centre[0] * fixed;
  const double y0 = height * 0.5 * kOne + camera.centre[1] * fixed;
  for (size_t p = 0; p < parts.size(); ++p) {
    const Part& part = parts[p];
    const int64_t base = layout.vertex_base[p];
    vtkSMPTools::For(int64_t{0}, static_cast<int64_t>(part.vertex_count),
                     int64_t{1} << 14, [&](int64_t first, int64_t last) {
      for (int64_t v = first; v < last; ++v) {
        const float* point = part.points + 3 * v;
        const size_t at = static_cast<size_t>(base + v);
        landed.xy[2 * at] =
            static_cast<int32_t>(std::floor(x0 + Dot(camera.right, point) * fixed + 0.5));
        landed.xy[2 * at + 1] =
            static_cast<int32_t>(std::floor(y0 - Dot(camera.up, point) * fixed + 0.5));
        landed.z[at] = static_cast<float>(Dot(camera.toward, point));
      }
    });
  }
}

// The triangles of each band, in the parts' order: each block of triangles
// counts and then lists its own, at offsets laid out band by band and block
// by block, so the lists are the same on any number of threads.
struct Bins {
  std::vector<int64_t> start;  // band b's list is entries[start[b], start[b+1])
  Large_Vector<uint32_t> entries;
};

Bins Bin(const std::vector<Part>& parts, const Layout& layout,
         const Landed& landed, int height) {
  const int bands = (height + kBandRows - 1) / kBandRows;
  const int64_t blocks = (layout.triangles + kBinBlock - 1) / kBinBlock;
  // The first and last band of each triangle; first > last: none.
  Large_Vector<uint16_t> span(2 * static_cast<size_t>(layout.triangles));
  std::vector<int64_t> counts(static_cast<size_t>(blocks) * bands);
  vtkSMPTools::For(int64_t{0}, blocks, int64_t{1}, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      int64_t* count = &counts[static_cast<size_t>(block) * bands];
      const int64_t end = std::min(layout.triangles, (block + 1) * kBinBlock);
      size_t p = layout.Part_Of(block * kBinBlock);
      for (int64_t t = block * kBinBlock; t < end; ++t) {
        while (t >= layout.triangle_base[p] + static_cast<int64_t>(parts[p].triangle_count)) ++p;
        const Part& part = parts[p];
        const int32_t* c = part.triangles + 3 * (t - layout.triangle_base[p]);
        const int64_t base = layout.vertex_base[p];
        const int32_t* a = &landed.xy[2 * static_cast<size_t>(base + c[0])];
        const int32_t* b = &landed.xy[2 * static_cast<size_t>(base + c[1])];
        const int32_t* d = &landed.xy[2 * static_cast<size_t>(base + c[2])];
        uint16_t* s = &span[2 * static_cast<size_t>(t)];
        s[0] = 1;
        s[1] = 0;
        const int64_t area = int64_t{b[0] - a[0]} * (d[1] - a[1]) -
                             int64_t{b[1] - a[1]} * (d[0] - a[0]);
        // Negative area on the grid (rows run down) is counter-clockwise
        // as the viewer sees it: a front face.
        if (area == 0 || (part.closed && area > 0)) continue;
        const int64_t x_first = std::max<int64_t>(0, First_Centre(std::min({a[0], b[0], d[0]})));
        const int64_t x_last = Last_Centre(std::max({a[0], b[0], d[0]}));
        const int64_t y_first = std::max<int64_t>(0, First_Centre(std::min({a[1], b[1], d[1]})));
        const int64_t y_last = std::min<int64_t>(height - 1, Last_Centre(std::max({a[1], b[1], d[1]})));
        if (x_first > x_last || y_first > y_last) continue;  // between centres
        s[0] = static_cast<uint16_t>(y_first / kBandRows);
        s[1] = static_cast<uint16_t>(y_last / kBandRows);
        for (int band = s[0]; band <= s[1]; ++band) ++count[band];
      }
    }
  });
  Bins bins;
  bins.start.assign(static_cast<size_t>(bands) + 1, 0);
  std::vector<int64_t> offset(counts.size());
  int64_t total = 0;
  for (int band = 0; band < bands; ++band) {
    bins.start[band] = total;
    for (int64_t block = 0; block < blocks; ++block) {
      offset[static_cast<size_t>(block) * bands + band] = total;
      total += counts[static_cast<size_t>(block) * bands + band];
    }
  }
  bins.start[bands] = total;
  bins.entries.resize(static_cast<size_t>(total));
  vtkSMPTools::For(int64_t{0}, blocks, int64_t{1}, [&](int64_t first, int64_t last) {
    for (int64_t block = first; block < last; ++block) {
      int64_t* at = &offset[static_cast<size_t>(block) * bands];
      const int64_t end = std::min(layout.triangles, (block + 1) * kBinBlock);
      for (int64_t t = block * kBinBlock; t < end; ++t) {
        const uint16_t* s = &span[2 * static_cast<size_t>(t)];
        for (int band = s[0]; band <= s[1]; ++band) {
          bins.entries[static_cast<size_t>(at[band]++)] = static_cast<uint32_t>(t);
        }
      }
    }
  });
  return bins;
}

// One shade per triangle: its normal from the stored points, lit in the
// camera's frame.
class Shader {
 public:
  explicit Shader(const Camera& camera) {
    const double length = std::sqrt(kLight[0] * kLight[0] + kLight[1] * kLight[1] +
                                    kLight[2] * kLight[2]);
    double half[3] = {kLight[0] / length, kLight[1] / length, kLight[2] / length + 1};
    const double half_length =
        std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
    for (int a = 0; a < 3; ++a) {
      light_[a] = (kLight[0] * camera.right[a] + kLight[1] * camera.up[a] +
                   kLight[2] * camera.toward[a]) / length;
      half_[a] = (half[0] * camera.right[a] + half[1] * camera.up[a] +
                  half[2] * camera.toward[a]) / half_length;
    }
  }

  Packed Shade(const float* a, const float* b, const float* c, bool front,
               const Colour& colour) const {
    const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
    const double v[3] = {double{c[0]} - a[0], double{c[1]} - a[1], double{c[2]} - a[2]};
    double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                   u[0] * v[1] - u[1] * v[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double sign = (front ? 1.0 : -1.0) / (length > 0 ? length : 1.0);
    for (double& x : n) x *= sign;
    const double lit = std::max(0.0, n[0] * light_[0] + n[1] * light_[1] + n[2] * light_[2]);
    double shine = std::max(0.0, n[0] * half_[0] + n[1] * half_[1] + n[2] * half_[2]);
    for (int i = 0; i < 4; ++i) shine *= shine;  // power 16
    const double gain = (kAmbient + kDiffuse * lit) * (front ? 1.0 : kBackFace);
    const double white = front ? kHighlight * shine * 255.0 : 0.0;
    Packed packed = 0;
    for (int k = 0; k < 3; ++k) {
      const double value = std::min(255.0, colour[k] * gain + white);
      packed = (packed << 8) | static_cast<Packed>(value + 0.5);
    }
    return packed;
  }

 private:
  double light_[3], half_[3];
};

void Scan_Band(const std::vector<Part>& parts, const Layout& layout,
               const Landed& landed, const Bins& bins, const Shader& shader,
               int band, int width, int height, std::vector<float>& depth,
               std::vector<Packed>& samples) {
  const int64_t row_first = int64_t{band} * kBandRows;
  const int64_t row_last = std::min<int64_t>(height, row_first + kBandRows) - 1;
  size_t p = 0;
  for (int64_t e = bins.start[band]; e < bins.start[band + 1]; ++e) {
    const int64_t t = bins.entries[static_cast<size_t>(e)];
    // Entries ascend, so the part only moves on.
    while (t >= layout.triangle_base[p] + static_cast<int64_t>(parts[p].triangle_count)) ++p;
    const Part& part = parts[p];
    const int32_t* corner = part.triangles + 3 * (t - layout.triangle_base[p]);
    const int64_t base = layout.vertex_base[p];
    int64_t v[3] = {base + corner[0], base + corner[1], base + corner[2]};
    int64_t x[3], y[3];
    for (int i = 0; i < 3; ++i) {
      x[i] = landed.xy[2 * static_cast<size_t>(v[i])];
      y[i] = landed.xy[2 * static_cast<size_t>(v[i]) + 1];
    }
    int64_t area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    const bool front = area < 0;
    if (front) {
      std::swap(v[1], v[2]);
      std::swap(x[1], x[2]);
      std::swap(y[1], y[2]);
      area = -area;
    }
    const int64_t x_first = std::max<int64_t>(0, First_Centre(std::min({x[0], x[1], x[2]})));
    const int64_t x_last = std::min<int64_t>(width - 1, Last_Centre(std::max({x[0], x[1], x[2]})));
    const int64_t y_first = std::max(row_first, First_Centre(std::min({y[0], y[1], y[2]})));
    const int64_t y_last = std::min(row_last, Last_Centre(std::max({y[0], y[1], y[2]})));
    if (x_first > x_last || y_first > y_last) continue;
    // Edge i runs from vertex i+1 to vertex i+2, and is positive inside.
    // A sample exactly on an edge is inside when the edge runs up the grid,
    // or along it to the right: of two triangles sharing the edge, which
    // run it in opposite directions, exactly one takes the sample.
    int64_t step_x[3], step_y[3], row[3];
    const int64_t px = x_first * kOne + kHalf, py = y_first * kOne + kHalf;
    for (int i = 0; i < 3; ++i) {
      const int a = (i + 1) % 3, b = (i + 2) % 3;
      const int64_t dx = x[b] - x[a], dy = y[b] - y[a];
      const bool takes_ties = dy < 0 || (dy == 0 && dx > 0);
      row[i] = dx * (py - y[a]) - dy * (px - x[a]) - (takes_ties ? 0 : 1);
      step_x[i] = -dy * kOne;
      step_y[i] = dx * kOne;
    }
    float z[3];
    for (int i = 0; i < 3; ++i) z[i] = landed.z[static_cast<size_t>(v[i])];
    const double inverse = 1.0 / static_cast<double>(area);
    Packed shade = 0;
    bool shaded = false;
    for (int64_t sy = y_first; sy <= y_last; ++sy) {
      int64_t e0 = row[0], e1 = row[1], e2 = row[2];
      const size_t line = static_cast<size_t>(sy) * static_cast<size_t>(width);
      for (int64_t sx = x_first; sx <= x_last; ++sx) {
        if ((e0 | e1 | e2) >= 0) {
          // The tie bias (at most 1 in 2^16 of a sample) is left in the
          // weights: the depth stays the same function of the sample.
          const float near = static_cast<float>(
              (static_cast<double>(e0) * z[0] + static_cast<double>(e1) * z[1] +
               static_cast<double>(e2) * z[2]) * inverse);
          const size_t s = line + static_cast<size_t>(sx);
          if (near > depth[s]) {
            if (!shaded) {
              const int32_t* c = part.triangles + 3 * (t - layout.triangle_base[p]);
              shade = shader.Shade(part.points + 3 * int64_t{c[0]},
                                   part.points + 3 * int64_t{c[1]},
                                   part.points + 3 * int64_t{c[2]}, front, part.colour);
              shaded = true;
            }
            depth[s] = near;
            samples[s] = shade;
          }
        }
        e0 += step_x[0];
        e1 += step_x[1];
        e2 += step_x[2];
      }
      for (int i = 0; i < 3; ++i) row[i] += step_y[i];
    }
  }
}

}  // namespace

void Rasterise(const std::vector<Part>& parts, const Camera& camera, int width,
               int height, Packed background, std::vector<Packed>& samples) {
  const Layout layout(parts);
  Landed landed;
  Land(parts, layout, camera, width, height, landed);
  const Bins bins = Bin(parts, layout, landed, height);
  const Shader shader(camera);
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  samples.assign(size, background);
  std::vector<float> depth(size, -std::numeric_limits<float>::infinity());
  const int bands = static_cast<int>(bins.start.size()) - 1;
  vtkSMPTools::For(0, bands, 1, [&](int first, int last) {
    for (int band = first; band < last; ++band) {
      Scan_Band(parts, layout, landed, bins, shader, band, width, height, depth,
                samples);
    }
  });
}

}  // namespace orvex::render::internal
