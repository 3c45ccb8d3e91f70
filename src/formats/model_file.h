// Model files: the formats a conversion writes, and how a file is put in
// place.
#ifndef ORVEX_FORMATS_MODEL_FILE_H
#define ORVEX_FORMATS_MODEL_FILE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/three_mf.h"
#include "mesh/mesh.h"

class vtkPolyData;

namespace orvex {

enum class Model_Format { kStl, kObj, kPly, k3mf };

struct Format_Row {
  Model_Format format;
  const char* extension;  // lower case, with the dot
  const char* name;       // as the report names it
};

// The format whose extension `path` ends in (any letter case); null when
// it names none.
const Format_Row* Format_Of_Path(const std::string& path);
const Format_Row& Format_Row_Of(Model_Format format);
// ".stl, .obj, .ply, .3mf", for messages.
std::string Format_Extensions();

// What the format did to the points.
struct Format_Move {
  std::array<double, 3> translation{0, 0, 0};
  bool moved = false;
  // Intersecting triangle pairs and zero-area triangles after the move,
  // when it moved the points (see Move_Points).
  int64_t pairs = 0, zero_area = 0;
};

// What the format needs done to the points before they are written: 3MF
// places models on a build plate in the positive octant, so the mesh is
// moved there (its lowest corner to the origin), without letting the
// rounding of the moved points flatten triangles or make them meet.
// Nothing is done for the other formats.
Format_Move Move_For_Format(Model_Format format, Mesh& mesh);

// Writes `mesh` to `path`, complete or not at all: under a temporary name in
// the same folder, renamed over `path` when whole. On failure an earlier
// file at `path` is left as it was and `error` says why. A 3MF package
// carries `thumbnail_png` (PNG bytes) when it is given and not empty.
bool Write_Model_File(const Mesh& mesh, Model_Format format, bool ascii,
                      const std::string& path, std::string* error,
                      const std::vector<uint8_t>* thumbnail_png = nullptr);

// The same for a surface in polygon data, as binary STL: the bytes
// Write_Model_File writes for its mesh, without the copy into one. A surface
// without polygons is not written.
bool Write_Stl_File(vtkPolyData* surface, const std::string& path, std::string* error);

// The same for a named, coloured model: a 3MF object of that name with its
// material; an OBJ model that uses a material of that colour from an MTL
// file written beside it (see Material_Path); STL and PLY hold neither.
bool Write_Model_File(const Model_Part& part, Model_Format format, bool ascii,
                      const std::string& path, std::string* error,
                      const std::vector<uint8_t>* thumbnail_png = nullptr);

// The MTL file beside an OBJ file: its name with the extension .mtl.
std::string Material_Path(const std::string& obj_path);

// Several named, coloured models in one 3MF file (see Write_3mf_Package),
// complete or not at all.
bool Write_3mf_Parts(const std::vector<Model_Part>& parts, const std::string& path,
                     std::string* error,
                     const std::vector<uint8_t>* thumbnail_png = nullptr);

}  // namespace orvex

#endif  // ORVEX_FORMATS_MODEL_FILE_H
