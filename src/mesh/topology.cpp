#include "mesh/topology.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include <vtkSMPTools.h>

namespace orvex {

void Sort_Half_Edges(const Mesh& mesh, Topology& topology) {
  const int32_t vertices = static_cast<int32_t>(mesh.Vertex_Count());
  const int32_t half_edges = static_cast<int32_t>(mesh.triangles.size());
  const int32_t* corner = mesh.triangles.data();
  // Counting sort of the half-edges by their source vertex on all threads:
  // each vertex's places are taken in any order, then sorted, so that the
  // lists are the same whatever the threads did.
  topology.out_start.assign(static_cast<size_t>(vertices) + 1, 0);
  int32_t* start = topology.out_start.data();
  constexpr int32_t kBlock = 1 << 14;
  vtkSMPTools::For(0, half_edges, kBlock, [&](int32_t first, int32_t last) {
    for (int32_t h = first; h < last; ++h) {
      __atomic_fetch_add(&start[corner[h] + 1], 1, __ATOMIC_RELAXED);
    }
  });
  for (int32_t v = 0; v < vertices; ++v) start[v + 1] += start[v];
  topology.out.resize(static_cast<size_t>(half_edges));
  int32_t* out = topology.out.data();
  Large_Vector<int32_t> fill(topology.out_start.begin(), topology.out_start.end() - 1);
  int32_t* next = fill.data();
  vtkSMPTools::For(0, half_edges, kBlock, [&](int32_t first, int32_t last) {
    for (int32_t h = first; h < last; ++h) {
      out[__atomic_fetch_add(&next[corner[h]], 1, __ATOMIC_RELAXED)] = h;
    }
  });
  vtkSMPTools::For(0, vertices, kBlock, [&](int32_t first, int32_t last) {
    for (int32_t v = first; v < last; ++v) {
      // A few half-edges a vertex, nearly always: insertion sort.
      if (start[v + 1] - start[v] > 32) {
        std::sort(out + start[v], out + start[v + 1]);
        continue;
      }
      for (int32_t i = start[v] + 1; i < start[v + 1]; ++i) {
        const int32_t h = out[i];
        int32_t j = i;
        for (; j > start[v] && out[j - 1] > h; --j) out[j] = out[j - 1];
        out[j] = h;
      }
    }
  });
}

Topology Build_Topology(const Mesh& mesh) {
  assert(Well_Formed(mesh));
  Topology topology;
  const int32_t half_edges = static_cast<int32_t>(mesh.triangles.size());
  const int32_t* corner = mesh.triangles.data();
  Sort_Half_Edges(mesh, topology);

  // The partner of a -> b is the one b -> a, when no other half-edge lies on
  // the edge. Found vertex by vertex, in the list of where each half-edge
  // leaving a vertex goes.
  const int32_t vertices = static_cast<int32_t>(mesh.Vertex_Count());
  const int32_t* start = topology.out_start.data();
  const int32_t* out = topology.out.data();
  Large_Vector<int32_t> to(static_cast<size_t>(half_edges));
  vtkSMPTools::For(0, half_edges, 1 << 14, [&](int32_t first, int32_t last) {
    for (int32_t i = first; i < last; ++i) to[i] = corner[Next_Half_Edge(out[i])];
  });
  topology.partner.resize(static_cast<size_t>(half_edges));
  int32_t* partner = topology.partner.data();
  vtkSMPTools::For(0, vertices, 1 << 12, [&](int32_t first, int32_t last) {
    for (int32_t a = first; a < last; ++a) {
      for (int32_t i = start[a]; i < start[a + 1]; ++i) {
        const int32_t b = to[i];
        if (a == b) {
          partner[out[i]] = kNonManifold;
          continue;
        }
        int32_t same = 0;
        for (int32_t j = start[a]; j < start[a + 1]; ++j) same += to[j] == b;
        int32_t opposite = 0, found = kBoundary;
        for (int32_t j = start[b]; j < start[b + 1]; ++j) {
          if (to[j] == a) {
            ++opposite;
            found = out[j];
          }
        }
        if (same == 1 && opposite == 1) {
          partner[out[i]] = found;
        } else {
          partner[out[i]] = same == 1 && opposite == 0 ? kBoundary : kNonManifold;
        }
      }
    }
  });
  return topology;
}

bool Interior_Vertex(const Topology& topology, int32_t v) {
  const int32_t begin = topology.out_start[v], end = topology.out_start[v + 1];
  if (begin == end) return false;
  const int32_t start = topology.out[begin];
  int32_t fan = 1;
  // Around v: from a half-edge leaving v to the one leaving v in the
  // triangle across the edge that enters v.
  for (int32_t h = topology.partner[Prev_Half_Edge(start)]; h != start;
       h = topology.partner[Prev_Half_Edge(h)]) {
    if (h < 0 || ++fan > end - begin) return false;
  }
  return fan == end - begin;
}

bool Interior_Vertex(const Mesh& mesh, const Topology& out_lists, int32_t v) {
  const int32_t begin = out_lists.out_start[v], end = out_lists.out_start[v + 1];
  const int32_t n = end - begin;
  if (n == 0) return false;
  const int32_t* corner = mesh.triangles.data();
  // Around v, half-edge i leaves v for to[i] and its triangle's half-edge
  // entering v comes from from[i]; each half-edge entering v is one of
  // those (the one before a half-edge leaving it). Read once: the walk
  // looks at each n times.
  int32_t small[2 * 32];
  std::vector<int32_t> large;
  int32_t* to = small;
  if (n > 32) {
    large.resize(2 * size_t(n));
    to = large.data();
  }
  int32_t* from = to + n;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t h = out_lists.out[size_t(begin + i)];
    to[i] = corner[Next_Half_Edge(h)];
    from[i] = corner[Prev_Half_Edge(h)];
  }
  // The walk of Interior_Vertex: from a half-edge leaving v to the one
  // leaving v across the edge that enters v in its triangle. The partner
  // of w -> v is found as Build_Topology finds it: the one v -> w when the
  // edge holds no other half-edge (none: -1).
  const auto next = [&](int32_t i) {
    const int32_t w = from[i];
    if (w == v) return -1;
    int32_t same = 0, opposite = 0, found = -1;
    for (int32_t j = 0; j < n; ++j) {
      same += from[j] == w;
      if (to[j] == w) ++opposite, found = j;
    }
    return same == 1 && opposite == 1 ? found : -1;
  };
  int32_t fan = 1;
  for (int32_t i = next(0); i != 0; i = next(i)) {
    if (i < 0 || ++fan > n) return false;
  }
  return fan == n;
}

}  // namespace orvex
