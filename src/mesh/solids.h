// The pieces of a surface: shells joined through manifold edges, and solids
// made of an outer shell and the walls of its cavities.
#ifndef ORVEX_MESH_SOLIDS_H
#define ORVEX_MESH_SOLIDS_H

#include <array>
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace orvex {

// A shell is a set of triangles connected through manifold edges, so bodies
// that touch at a vertex or along an edge are separate shells. A closed shell
// of positive signed volume is the outside of a solid; one of negative volume
// is the wall of a cavity and belongs to the solid of the smallest positive
// closed shell around it. Every open shell, and a negative closed shell that
// nothing encloses, is a solid of its own. A solid's volume is the sum of its
// shells' signed volumes.
struct Shell {
  double volume = 0;  // signed, mm^3
  std::array<float, 6> bounds{};  // xmin, xmax, ymin, ymax, zmin, zmax
  int64_t triangles = 0;
  bool closed = true;
  int32_t solid = -1;
};

struct Solids {
  Large_Vector<int32_t> shell_of_triangle;
  std::vector<Shell> shells;
  std::vector<double> solid_volume;  // mm^3, one per solid
};

Solids Find_Solids(const Mesh& mesh, const Topology& topology);

// The closed shells turned inward within a solid that has a closed outer
// shell: its cavities.
int64_t Count_Cavities(const Solids& solids);

// Whether a closed shell whose signed volume was `before` survives a change
// to `after`: it keeps its sign (a cavity stays a cavity) and at least half
// its volume. The clean-up undoes what a shell does not survive.
bool Shell_Survives(double before, double after);

// The shells alone: each triangle's, and each shell's figures, with no
// solid assigned (every `solid` is -1, `solid_volume` empty).
Solids Find_Shells(const Mesh& mesh, const Topology& topology);

// The figures of the shells `shell_of_triangle` numbers (0 to shell_count
// - 1) at the mesh's points, as after they moved.
std::vector<Shell> Measure_Shells(const Mesh& mesh, const Topology& topology,
                                  const Large_Vector<int32_t>& shell_of_triangle,
                                  size_t shell_count);

// Signed volume enclosed by the triangles (divergence theorem), measured from
// `origin`; for a closed surface the origin does not matter.
double Signed_Volume(const Mesh& mesh, const std::array<double, 3>& origin);

// A solid's volume as the tool prints volumes, to 0.1 mm^3: the islands
// options compare volumes so, so that a user who types a figure they read
// gets what they read.
double Volume_As_Printed(double volume_mm3);

// How the largest solid was chosen: how many solids had its volume (as
// printed), 1 when it was alone.
struct Largest_Choice {
  int64_t equal = 0;
  double volume_mm3 = 0;
};

// The islands options: drop solids whose volume is less than
// `min_volume_mm3` (when positive) both exactly and as printed (a solid
// printed as 18985.0 stays with 18985), then keep only the largest by volume
// as printed (when `keep_largest`); of equal ones, the solid that reaches
// lowest in z, then in y, then in x (the low corner of its box), then the
// first in triangle order. Returns how many solids were removed and, when
// `choice` is given and `keep_largest` set, how the largest was chosen. The
// mesh keeps its triangle order and loses the vertices no kept triangle
// uses; it is empty when nothing remains.
int64_t Remove_Islands(Mesh& mesh, bool keep_largest, double min_volume_mm3,
                       Largest_Choice* choice = nullptr);

// The same with the mesh's topology, which becomes the result's. `kept`,
// when given, receives the result's shells (with the solids they belong to
// as they were numbered before) when they are known without finding them
// again, else it is left empty.
int64_t Remove_Islands(Mesh& mesh, Topology& topology, bool keep_largest,
                       double min_volume_mm3, Largest_Choice* choice = nullptr,
                       Solids* kept = nullptr);

// Keeps the triangles whose flag is set and the vertices they use, in order.
// `also`, when given (points, as many as the mesh's), loses the same
// vertices; `vertex_index`, when given, receives each vertex's index in the
// result (-1 for one that went).
void Keep_Triangles(Mesh& mesh, const std::vector<char>& keep,
                    Large_Vector<float>* also = nullptr,
                    Large_Vector<int32_t>* vertex_index = nullptr);

// The same, and `topology` (the partners of the mesh as it was, whatever
// its out lists) becomes the topology of the result. Only right when every
// edge keeps all of its half-edges or none, as when whole shells go or when
// edge collapses have joined the partners across the triangles they drop.
void Keep_Triangles(Mesh& mesh, const std::vector<char>& keep, Topology* topology,
                    Large_Vector<float>* also = nullptr,
                    Large_Vector<int32_t>* vertex_index = nullptr);

}  // namespace orvex

#endif  // ORVEX_MESH_SOLIDS_H
