// Small meshes built by hand for the tests of pictures and model files.
#ifndef ORVEX_TESTS_SHAPES_H
#define ORVEX_TESTS_SHAPES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "mesh/mesh.h"

namespace orvex::test {

// The icosahedron's faces split `levels` times, every point on the sphere;
// counter-clockwise seen from outside.
inline Mesh Sphere(double radius, int levels) {
  // The golden ratio, about 1.618. The twelve points below are the corners of a regular
  // icosahedron with edge 2, not yet at the wanted radius.
  const double g = (1 + std::sqrt(5.0)) / 2;
  std::vector<std::array<double, 3>> p = {
      {-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0}, {0, -1, g}, {0, 1, g},
      {0, -1, -g}, {0, 1, -g}, {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1}};
  std::vector<std::array<int, 3>> f = {
      {0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
      {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
      {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
  // Each pass turns one triangle into four, so there are 20 * 4^levels: 20 at level 0, 320 at
  // level 2.
  for (int level = 0; level < levels; ++level) {
    std::map<std::pair<int, int>, int> middle;
    // Gives the index of an edge's midpoint, adding the point on first use. The ordered key makes
    // (a, b) and (b, a) one edge, so neighbouring triangles share the point and the mesh stays
    // closed.
    const auto mid = [&](int a, int b) {
      const auto key = std::minmax(a, b);
      const auto found = middle.find(key);
      if (found != middle.end()) return found->second;
      p.push_back({(p[a][0] + p[b][0]) / 2, (p[a][1] + p[b][1]) / 2, (p[a][2] + p[b][2]) / 2});
      return middle[key] = static_cast<int>(p.size()) - 1;
    };
    std::vector<std::array<int, 3>> finer;
    for (const auto& t : f) {
      const int ab = mid(t[0], t[1]), bc = mid(t[1], t[2]), ca = mid(t[2], t[0]);
      // Three corner triangles and the middle one, each in the parent's winding.
      finer.insert(finer.end(), {{t[0], ab, ca}, {t[1], bc, ab}, {t[2], ca, bc}, {ab, bc, ca}});
    }
    f = finer;
  }
  Mesh mesh;
  for (const auto& q : p) {
    // Midpoints still lie on the flat faces; dividing by their length here puts them on the
    // sphere.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    for (double x : q) mesh.points.push_back(static_cast<float>(radius * x / n));
  }
  for (const auto& t : f) {
    for (int c : t) mesh.triangles.push_back(c);
  }
  return mesh;
}

}  // namespace orvex::test

#endif  // ORVEX_TESTS_SHAPES_H
