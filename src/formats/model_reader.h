// Model files read back for a picture: any STL, OBJ, PLY or 3MF, Orvex's or
// another program's. Untrusted input: every count and index is checked
// against what the file holds, and a damaged file gives one line saying
// what is wrong with it.
#ifndef ORVEX_FORMATS_MODEL_READER_H
#define ORVEX_FORMATS_MODEL_READER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace orvex {

// One piece of a model in one colour: an object, a material or a colour of
// the file's; the whole model when the file has no colours.
struct Model_Piece {
  Mesh mesh;  // triangles as the file winds them; polygons fanned
  std::array<uint8_t, 3> colour{{0, 0, 0}};  // sRGB
  bool has_colour = false;
};

struct Read_Model {
  const char* format = "";  // "stl", "obj", "ply", "3mf"
  std::vector<Model_Piece> pieces;
};

// Reads the model at `path`; its format from its first bytes (a zip
// package, "ply", a binary STL's size) and else its extension. False, with
// `error` set ("cannot read PATH: ..."), when it cannot be read or holds no
// triangle.
bool Read_Model_File(const std::string& path, Read_Model* model,
                     std::string* error);

// The same for a file's bytes (3MF needs a file: see Read_3mf_File).
bool Read_Model_Bytes(const std::string& bytes, const std::string& extension,
                      Read_Model* model, std::string* error);

// A 3MF package through lib3mf: every build item's objects, components
// followed, placed by their transforms; pieces by colour (base materials
// and colours of the triangles, else the object's). False, with `error`
// set, when lib3mf cannot read it.
bool Read_3mf_File(const std::string& path, Read_Model* model, std::string* error);

}  // namespace orvex

#endif  // ORVEX_FORMATS_MODEL_READER_H
