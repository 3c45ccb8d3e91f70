// 3MF output through lib3mf.
#ifndef ORVEX_FORMATS_THREE_MF_H
#define ORVEX_FORMATS_THREE_MF_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace orvex {

// Writes `mesh` to `path` as a 3MF package: unit millimetre, one mesh
// object, one build item without a transform, and the package thumbnail
// `thumbnail_png` when given and not empty. The points are written as they
// are (see Move_For_Format for the build plate). False, with `error` set,
// when lib3mf fails.
bool Write_3mf(const Mesh& mesh, const std::string& path, std::string* error,
               const std::vector<uint8_t>* thumbnail_png = nullptr);

// One object of a 3MF file of several: a structure's surface, its name and
// its colour (sRGB).
struct Model_Part {
  const Mesh* mesh = nullptr;
  std::string name;
  std::array<uint8_t, 3> color{{0, 0, 0}};
};

// Writes one mesh object per part, named, each with its own material of a
// base material group (named as the part, displayed in its colour), all in
// one build without transforms; the thumbnail as above.
bool Write_3mf(const std::vector<Model_Part>& parts, const std::string& path,
               std::string* error, const std::vector<uint8_t>* thumbnail_png = nullptr);

}  // namespace orvex

#endif  // ORVEX_FORMATS_THREE_MF_H
