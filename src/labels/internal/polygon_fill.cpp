#include "labels/internal/polygon_fill.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvex::labels {
namespace {

struct Crossing {
  double row;  // a whole number
  double x;
  bool operator<(const Crossing& other) const {
    return row != other.row ? row < other.row : x < other.x;
  }
};

using Point = std::array<double, 2>;

// The sign of the turn a -> b -> c, zero when the three lie on a line to
// within rounding.
int Turn(const Point& a, const Point& b, const Point& c) {
  const double ux = b[0] - a[0], uy = b[1] - a[1];
  const double vx = c[0] - a[0], vy = c[1] - a[1];
  const double cross = ux * vy - uy * vx;
  const double scale = std::sqrt((ux * ux + uy * uy) * (vx * vx + vy * vy));
  if (std::fabs(cross) <= 1e-9 * scale) return 0;
  return cross > 0 ? 1 : -1;
}

bool Cross_Properly(const Point& a, const Point& b, const Point& c,
                    const Point& d) {
  return Turn(a, b, c) * Turn(a, b, d) < 0 && Turn(c, d, a) * Turn(c, d, b) < 0;
}

}  // namespace

bool Fill_Even_Odd(const std::vector<Polygon>& polygons, int columns, int rows,
                   int64_t plane_start, Voxel_Runs* runs) {
  bool whole = true;
  std::vector<Crossing> crossings;
  for (const Polygon& polygon : polygons) {
    const std::size_t n = polygon.size();
    for (std::size_t e = 0; e < n; ++e) {
      const Point& p = polygon[e];
      const Point& q = polygon[(e + 1) % n];
      if (p[1] == q[1]) continue;
      // The rows whose centre line y = j the edge crosses, taking its lower
      // end and leaving its upper one, so a vertex between two edges counts
      // once, or twice at a peak.
      const double low = std::ceil(std::min(p[1], q[1]));
      const double high = std::ceil(std::max(p[1], q[1])) - 1;
      if (low < 0 || high > rows - 1) whole = false;
      const double first = std::max(low, 0.0);
      const double last = std::min(high, rows - 1.0);
      const double slope = (q[0] - p[0]) / (q[1] - p[1]);
      for (double j = first; j <= last; ++j) {
        crossings.push_back({j, p[0] + (j - p[1]) * slope});
      }
    }
  }
  std::sort(crossings.begin(), crossings.end());
  for (std::size_t c = 0; c + 1 < crossings.size(); c += 2) {
    const Crossing& enter = crossings[c];
    const Crossing& leave = crossings[c + 1];
    const double from = std::ceil(enter.x);
    const double to = std::ceil(leave.x) - 1;
    if (from > to) continue;
    if (from < 0 || to > columns - 1) whole = false;
    const double begin = std::max(from, 0.0);
    const double end = std::min(to, columns - 1.0);
    if (begin > end) continue;
    runs->push_back({plane_start + static_cast<int64_t>(enter.row) * columns +
                         static_cast<int64_t>(begin),
                     static_cast<int64_t>(end - begin) + 1});
  }
  return whole;
}

bool Crosses_Itself(const Polygon& polygon) {
  const std::size_t n = polygon.size();
  if (n < 4) return false;
  struct Edge {
    std::size_t index;
    double low, high;
  };
  std::vector<Edge> edges(n);
  for (std::size_t e = 0; e < n; ++e) {
    const double y0 = polygon[e][1], y1 = polygon[(e + 1) % n][1];
    edges[e] = {e, std::min(y0, y1), std::max(y0, y1)};
  }
  std::sort(edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) { return a.low < b.low; });
  // A sweep in y: each edge is tested against the earlier ones whose span in
  // y reaches its own, which for a contour are few.
  std::vector<Edge> active;
  for (const Edge& edge : edges) {
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](const Edge& a) { return a.high < edge.low; }),
                 active.end());
    const Point& a = polygon[edge.index];
    const Point& b = polygon[(edge.index + 1) % n];
    for (const Edge& other : active) {
      const std::size_t gap = edge.index > other.index
                                  ? edge.index - other.index
                                  : other.index - edge.index;
      if (gap == 1 || gap == n - 1) continue;
      if (Cross_Properly(a, b, polygon[other.index],
                         polygon[(other.index + 1) % n])) {
        return true;
      }
    }
    active.push_back(edge);
  }
  return false;
}

}  // namespace orvex::labels
