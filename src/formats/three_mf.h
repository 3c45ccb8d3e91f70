// 3MF output through lib3mf.
#ifndef ORVEX_FORMATS_THREE_MF_H
#define ORVEX_FORMATS_THREE_MF_H

#include <string>

#include "mesh/mesh.h"

namespace orvex {

// Writes `mesh` to `path` as a 3MF package: unit millimetre, one mesh
// object, one build item without a transform. The points are written as
// they are (see Move_For_Format for the build plate). False, with `error`
// set, when lib3mf fails.
bool Write_3mf(const Mesh& mesh, const std::string& path, std::string* error);

}  // namespace orvex

#endif  // ORVEX_FORMATS_THREE_MF_H
