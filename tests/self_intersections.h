// An independent exact checker of intersecting triangle pairs (CGAL's,
// where the build found it), for tests only: the library never links it.
#ifndef ORVEX_TESTS_SELF_INTERSECTIONS_H
#define ORVEX_TESTS_SELF_INTERSECTIONS_H

#include <cstdint>

#include "mesh/mesh.h"

namespace orvex::test {

bool Independent_Checker_Available();

// Whether triangles s and t meet other than in what they share, decided
// with the checker's own exact predicates; false without the checker.
bool Independent_Pair_Test(const Mesh& mesh, int32_t s, int32_t t);

// The checker's count of intersecting pairs of a 2-manifold mesh; -1 when
// it cannot take the mesh (or is not there).
int64_t Independent_Intersection_Count(const Mesh& mesh);

}  // namespace orvex::test

#endif  // ORVEX_TESTS_SELF_INTERSECTIONS_H
