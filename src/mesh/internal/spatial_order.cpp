/*
 * Sorts vertices by a key made of their quantized position and index, then turns the sorted keys
 * into old-to-new and, on request, new-to-old maps. Triangles follow by a counting sort on their
 * lowest new vertex, so the vertex map must be complete first.
 */
#include "mesh/internal/spatial_order.h"

#include <algorithm>

#include <vtkSMPTools.h>

namespace orvex {

uint32_t Morton(uint32_t x, uint32_t y, uint32_t z) {
  const auto spread = [](uint32_t v) {
    // Each step moves the upper half of every group of bits up, until bit i stands at 3i;
    // Morton(1, 2, 3) gives 1 + 16 + 36 = 53.
    v = (v | (v << 16)) & 0x030000FF;
    v = (v | (v << 8)) & 0x0300F00F;
    v = (v | (v << 4)) & 0x030C30C3;
    v = (v | (v << 2)) & 0x09249249;
    return v;
  };
  return spread(x) | (spread(y) << 1) | (spread(z) << 2);
}

Spatial_Order Order_In_Space(const Mesh& mesh, const std::array<float, 6>& bounds,
                             bool with_input_vertex) {
  const int32_t vertices = static_cast<int32_t>(mesh.Vertex_Count());
  const int32_t triangles = static_cast<int32_t>(mesh.Triangle_Count());
  const float* points = mesh.points.data();
  const int32_t* corner = mesh.triangles.data();
  float lo[3];
  double scale[3];
  for (int k = 0; k < 3; ++k) {
    const float hi = bounds[2 * k + 1];
    lo[k] = bounds[2 * k];
    // The top of the bounds lands on step 1023, which still fits ten bits; a flat axis gets step 0
    // throughout.
    scale[k] = hi > lo[k] ? 1023.0 / (double{hi} - lo[k]) : 0;
  }
  Spatial_Order order;
  Large_Vector<uint64_t> key(static_cast<size_t>(vertices));
  vtkSMPTools::For(0, vertices, 1 << 14, [&](int32_t first, int32_t last) {
    for (int32_t v = first; v < last; ++v) {
      uint32_t q[3];
      for (int k = 0; k < 3; ++k) {
        q[k] = static_cast<uint32_t>((points[3 * size_t(v) + k] - lo[k]) * scale[k]);
      }
      // The index in the low half makes every key distinct, so the sorted order is unique.
      key[v] = uint64_t{Morton(q[0], q[1], q[2])} << 32 | uint32_t(v);
    }
  });
  vtkSMPTools::Sort(key.begin(), key.end());
  Large_Vector<int32_t>& new_vertex = order.new_vertex;
  new_vertex.resize(static_cast<size_t>(vertices));
  vtkSMPTools::For(0, vertices, 1 << 14, [&](int32_t first, int32_t last) {
    // The cast keeps the key's low half, the old index; each is written once, so threads need no
    // locks.
    for (int32_t v = first; v < last; ++v) new_vertex[uint32_t(key[v])] = v;
  });
  if (with_input_vertex) {
    order.input_vertex.resize(static_cast<size_t>(vertices));
    vtkSMPTools::For(0, vertices, 1 << 14, [&](int32_t first, int32_t last) {
      for (int32_t v = first; v < last; ++v) {
        order.input_vertex[v] = static_cast<int32_t>(uint32_t(key[v]));
      }
    });
  }
  key = Large_Vector<uint64_t>();

  // A counting sort; the first vertices found on all threads.
  Large_Vector<int32_t>& new_triangle = order.new_triangle;
  new_triangle.resize(static_cast<size_t>(triangles));
  vtkSMPTools::For(0, triangles, 1 << 14, [&](int32_t first, int32_t last) {
    for (int32_t t = first; t < last; ++t) {
      const int32_t* c = &corner[3 * size_t(t)];
      // Holds the sort key for now; the last pass replaces it with the place.
      new_triangle[t] = std::min({new_vertex[c[0]], new_vertex[c[1]], new_vertex[c[2]]});
    }
  });
  Large_Vector<int32_t> first(static_cast<size_t>(vertices) + 1);  // zeros
  // Counted one slot up, so that the running sum leaves each vertex's first place in its own slot.
  for (int32_t t = 0; t < triangles; ++t) ++first[new_triangle[t] + 1];
  for (int32_t v = 0; v < vertices; ++v) first[v + 1] += first[v];
  // Must run in input order to keep ties stable: lowest vertices 2, 0, 2 get places 1, 0, 2.
  for (int32_t t = 0; t < triangles; ++t) new_triangle[t] = first[new_triangle[t]]++;
  return order;
}

}  // namespace orvex
