// Triangles of a mesh that pass through or touch one another: pairs that
// meet other than in the vertices and the edge they share. A closed
// 2-manifold with such a pair is no valid solid (its volume is wrong,
// boolean steps and slicers fail on it), so the clean-up removes them and
// the report counts what is left.
#ifndef ORVEX_MESH_INTERSECTIONS_H
#define ORVEX_MESH_INTERSECTIONS_H

#include <cstdint>
#include <vector>

#include "mesh/large_vector.h"
#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

struct Triangle_Pair {
  int32_t first, second;  // first < second
  bool operator==(const Triangle_Pair& o) const {
    return first == o.first && second == o.second;
  }
  bool operator<(const Triangle_Pair& o) const {
    return first != o.first ? first < o.first : second < o.second;
  }
};

// Whether triangles s and t (s != t) share a point other than the vertices
// they share by index and the edge between two shared ones; decided
// exactly on the float coordinates. Two triangles on the same three
// vertices always do; a vertex of one lying on the other, or two distinct
// vertices at the same point, counts. Triangles of zero area never count
// here (they are counted on their own: see Zero_Area).
bool Triangles_Intersect(const Mesh& mesh, int32_t s, int32_t t);

// Finds intersecting pairs through a uniform grid of the triangles'
// bounding boxes, on all threads. Pairs that share a vertex are skipped
// without a test where that vertex's triangles are shown to meet only at
// their shared edges: one closed fan that projects one to one, winding
// once, onto a plane across the vertex (most vertices of a smooth
// surface), so the exact tests run on the few pairs left.
class Intersection_Finder {
 public:
  // `topology` is the mesh's (its out lists are enough: see
  // Sort_Half_Edges) and must outlive the finder; the triangles
  // must stay as they are, the points may move. With `other_points` (as
  // many as the mesh's), each triangle is filed under the box of its
  // corners at both: the finder then serves every position of each vertex
  // on the segment between its two points.
  Intersection_Finder(const Mesh& mesh, const Topology& topology,
                      const float* other_points = nullptr);

  // The intersecting pairs at the mesh's current points, in increasing
  // order; with `changed` (one flag per triangle), only pairs with at least
  // one changed triangle.
  std::vector<Triangle_Pair> Find(const Mesh& mesh, const char* changed = nullptr) const;

 private:
  const Topology& topology_;
  float origin_[3] = {0, 0, 0};
  float inverse_side_ = 1;
  int32_t n_[3] = {1, 1, 1};
  // Each cell's triangles, members_[cell_start_[c] .. cell_start_[c + 1]),
  // and for each the axes along which its box starts in that cell (bits 0
  // to 2): a pair is tested in the cell of the low corner the boxes share.
  Large_Vector<int32_t> cell_start_, members_;
  Large_Vector<uint8_t> starts_;
};

// Every intersecting pair of `mesh`, in increasing order.
std::vector<Triangle_Pair> Find_Intersections(const Mesh& mesh, const Topology& topology);
std::vector<Triangle_Pair> Find_Intersections(const Mesh& mesh);

}  // namespace orvex

#endif  // ORVEX_MESH_INTERSECTIONS_H
