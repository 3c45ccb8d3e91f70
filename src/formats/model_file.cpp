/*
 * Writes a mesh or a VTK surface as STL, OBJ, PLY or 3MF. Each write goes through Put_In_Place,
 * which has a callback fill a temporary file and renames it over the target only on success, so a
 * failed write leaves an earlier file as it was. Inside it, Encode picks the format: STL tries the
 * binary encoder before the toolkit's writer, OBJ and PLY go through the buffered Output, and 3MF
 * goes to its own writer by file name. No writer here calls Move_For_Format; that shift is left to
 * the caller.
 */
#include "formats/model_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSTLWriter.h>
#include <vtkTypeInt32Array.h>

#include "formats/three_mf.h"
#include "formats/three_mf_package.h"
#include "mesh/measure.h"
#include "mesh/move.h"
#include "platform/temporary_files.h"
#include "formats/stl_binary.h"

namespace orvex {
namespace {

// The first row is also what Format_Row_Of falls back to. Extensions must be in lower case,
// because Format_Of_Path lowers the path's ending before it compares.
constexpr Format_Row kFormats[] = {
    {Model_Format::kStl, ".stl", "stl"},
    {Model_Format::kObj, ".obj", "obj"},
    {Model_Format::kPly, ".ply", "ply"},
    {Model_Format::k3mf, ".3mf", "3mf"},
};

// `mesh` seen as polygon data, sharing its arrays (which must outlive it).
vtkSmartPointer<vtkPolyData> Poly_Data_Of(const Mesh& mesh) {
  vtkNew<vtkFloatArray> xyz;
  xyz->SetNumberOfComponents(3);
  // The last argument, 1, tells VTK not to free the array, which still belongs to the mesh. The
  // const_cast only satisfies the signature; nothing here writes through it.
  xyz->SetArray(const_cast<float*>(mesh.points.data()),
                static_cast<vtkIdType>(mesh.points.size()), 1);
  vtkNew<vtkPoints> points;
  points->SetData(xyz);
  const auto triangles = static_cast<vtkIdType>(mesh.Triangle_Count());
  vtkNew<vtkTypeInt32Array> offsets;
  // One more offset than triangles: cell t runs from offset t to offset t + 1, so two triangles
  // need 0, 3, 6.
  offsets->SetNumberOfValues(triangles + 1);
  for (vtkIdType t = 0; t <= triangles; ++t) {
    offsets->SetValue(t, static_cast<int32_t>(3 * t));
  }
  vtkNew<vtkTypeInt32Array> connectivity;
  connectivity->SetArray(const_cast<int32_t*>(mesh.triangles.data()),
                         static_cast<vtkIdType>(mesh.triangles.size()), 1);
  vtkNew<vtkCellArray> polys;
  polys->SetData(offsets, connectivity);
  auto poly = vtkSmartPointer<vtkPolyData>::New();
  poly->SetPoints(points);
  poly->SetPolys(polys);
  return poly;
}

// Buffered writes to a file descriptor that remember the first failure.
class Output {
 public:
  // The descriptor stays the caller's. There is no destructor to write what is left, so every use
  // must end with Flush and then close the file.
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(kBlock); }
  void Put(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    // The size is tested after the copy, so a Put larger than a block is held in full and then
    // written in one go.
    if (buffer_.size() >= kBlock) Flush();
  }
  void Text(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, so 256 or more means the line was cut. The whole
    // output then counts as failed, rather than holding half a statement.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
      ok_ = false;
      return;
    }
    Put(line, static_cast<size_t>(n));
  }
  bool Flush() {
    // After a failure nothing more is written but the buffer is still emptied, so writers can go
    // on without checking each Put and learn the outcome from the last Flush.
    if (ok_) ok_ = platform::Write_All(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  int fd_;
  bool ok_ = true;
  std::vector<char> buffer_;
};

// A name as an OBJ or MTL statement takes it: one word.
std::string Obj_Name(const std::string& name) {
  std::string word;
  // "Left kidney" becomes "Left_kidney", since a blank would end the name in the statement. An
  // empty name becomes "structure".
  for (unsigned char c : name) word += std::isspace(c) || c < 0x20 ? '_' : char(c);
  return word.empty() ? "structure" : word;
}

// OBJ and PLY are written here, not by the toolkit's writers: those report
// success when the disk fills or a file-size limit cuts the file short
// (measured: Write() returns 1 with no error code and the file stops at the
// limit), and a model cut short must never pass for a whole one.
void Write_Obj(const Mesh& mesh, Output& out) {
  out.Text("# Orvex surface model, millimetres\n");
  const float* p = mesh.points.data();
  for (size_t v = 0; v < mesh.Vertex_Count(); ++v, p += 3) {
    // Nine significant digits give every float back exactly.
    out.Text("v %.9g %.9g %.9g\n", p[0], p[1], p[2]);
  }
  const int32_t* t = mesh.triangles.data();
  for (size_t f = 0; f < mesh.Triangle_Count(); ++f, t += 3) {
    // OBJ counts vertices from 1, the mesh from 0.
    out.Text("f %d %d %d\n", t[0] + 1, t[1] + 1, t[2] + 1);
  }
}

void Write_Ply(const Mesh& mesh, Output& out) {
  out.Text("ply\nformat binary_little_endian 1.0\n"
           "comment Orvex surface model, millimetres\n"
           "element vertex %zu\nproperty float x\nproperty float y\n"
           "property float z\nelement face %zu\n"
           "property list uchar int vertex_indices\nend_header\n",
           mesh.Vertex_Count(), mesh.Triangle_Count());
  // The machine is little-endian, as the format is.
  out.Put(mesh.points.data(), mesh.points.size() * sizeof(float));
  // One count byte and three 4-byte indices make 13 bytes. A plain byte array avoids the padding a
  // struct would put after the count.
  unsigned char face[13];
  face[0] = 3;
  const int32_t* t = mesh.triangles.data();
  for (size_t f = 0; f < mesh.Triangle_Count(); ++f, t += 3) {
    std::memcpy(face + 1, t, 12);
    out.Put(face, sizeof face);
  }
}

bool Write_Stl(vtkPolyData* poly, bool ascii, const std::string& temporary,
               int fd) {
  if (!ascii) {
    const int64_t written = Encode_Binary_Stl(poly, fd);
    if (written >= 0) return true;
    // A failed write is final; any other negative result means the encoder does not cover this
    // surface, and the toolkit's writer takes over.
    if (written == kWriteFailed) return false;
  }
  // Text, or a surface the encoder does not cover. This writer deletes a
  // file it could not finish and says so in its error code.
  vtkNew<vtkSTLWriter> writer;
  writer->SetInputData(poly);
  // The toolkit opens the file by name for itself, while fd stays open until Fill_File closes it.
  writer->SetFileName(temporary.c_str());
  if (ascii) writer->SetFileTypeToASCII();
  else writer->SetFileTypeToBinary();
  return writer->Write() == 1 && writer->GetErrorCode() == 0;
}

// Opens the temporary file, has `fill` write it (true when it could), and
// closes it; `error` says why when either failed.
template <typename Fill>
bool Fill_File(const std::string& temporary, std::string* error, Fill&& fill) {
  // There is no O_CREAT because the temporary file must already exist: Put_In_Place has it created
  // before the callback runs.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  bool ok = fill(fd);
  // Kept before close can overwrite it; if it is zero, the message falls back to "write failed".
  const int saved = errno;
  // Some systems report a delayed write error only at close, so its result counts as well.
  if (::close(fd) != 0) ok = false;
  if (!ok) *error = saved != 0 ? std::strerror(saved) : "write failed";
  return ok;
}

// `part` and `material` (an MTL file's name) name an OBJ model's material.
bool Encode(const Mesh& mesh, Model_Format format, bool ascii,
            const std::string& temporary, std::string* error,
            const Model_Part* part, const std::string* material = nullptr,
            const std::vector<uint8_t>* thumbnail_png = nullptr) {
  if (format == Model_Format::k3mf) {
    return Write_3mf(mesh, temporary, error, thumbnail_png);
  }
  return Fill_File(temporary, error, [&](int fd) {
    if (format == Model_Format::kStl) {
      return Write_Stl(Poly_Data_Of(mesh), ascii, temporary, fd);
    }
    Output out(fd);
    if (format == Model_Format::kObj) {
      if (part != nullptr && material != nullptr) {
        // usemtl has to stand before the faces it applies to. The name goes through Obj_Name here
        // and in the material file's newmtl, so the two agree.
        out.Text("mtllib %s\nusemtl %s\n", material->c_str(), Obj_Name(part->name).c_str());
      }
      Write_Obj(mesh, out);
    }
    else Write_Ply(mesh, out);
    return out.Flush();
  });
}

}  // namespace

const Format_Row* Format_Of_Path(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "out.stl/model" has no format, while
  // "out/model.STL" is found as STL.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return nullptr;
  }
  std::string extension = path.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const Format_Row& row : kFormats) {
    if (extension == row.extension) return &row;
  }
  return nullptr;
}

const Format_Row& Format_Row_Of(Model_Format format) {
  for (const Format_Row& row : kFormats) {
    if (row.format == format) return row;
  }
  return kFormats[0];
}

std::string Format_Extensions() {
  std::string list;
  for (const Format_Row& row : kFormats) {
    if (!list.empty()) list += ", ";
    list += row.extension;
  }
  return list;
}

// Shifts the mesh only for 3MF, so that its lowest corner sits at the origin; other formats and
// empty meshes get a default result and keep their points.
Format_Move Move_For_Format(Model_Format format, Mesh& mesh) {
  Format_Move result;
  if (format != Model_Format::k3mf || mesh.points.empty()) return result;
  const std::array<float, 6> bounds = Point_Bounds(mesh);
  for (int a = 0; a < 3; ++a) {
    // Rounding is monotonic, so the lowest point lands on 0, none below.
    result.translation[a] = -static_cast<double>(bounds[2 * a]);
  }
  // A low of 0 yields -0.0 here, which compares equal to 0, so a mesh already in place is not
  // moved.
  result.moved = result.translation != std::array<double, 3>{0, 0, 0};
  if (!result.moved) return result;
  const Moved_Mesh moved = Move_Points(mesh, result.translation, {0, 0, 0});
  result.pairs = moved.pairs;
  result.zero_area = moved.zero_area;
  return result;
}

namespace {

// Writes `path` through `encode` (which writes the temporary file it is
// given), complete or not at all.
template <typename Encode>
bool Put_In_Place(const std::string& path, std::string* error, Encode&& encode) {
  const std::string temporary = platform::Create_Temporary_Beside(path);
  if (temporary.empty()) {
    *error = std::string("cannot create a file beside ") + path + ": " +
             std::strerror(errno);
    return false;
  }
  // Cleared so that an error left by earlier work is not reported as the reason this write failed.
  errno = 0;
  if (!encode(temporary)) {
    std::remove(temporary.c_str());
    *error = "cannot write " + path + ": " + *error;
    return false;
  }
  // rename replaces an existing target in one step, but only within one file system, which is why
  // the temporary file is made beside the target.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + std::strerror(errno);
    // Comes after the message is built, since remove may change errno.
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

std::string Base_Name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool Write_Model_File(const Mesh& mesh, Model_Format format, bool ascii,
                      const std::string& path, std::string* error,
                      const std::vector<uint8_t>* thumbnail_png) {
  return Put_In_Place(path, error, [&](const std::string& temporary) {
    return Encode(mesh, format, ascii, temporary, error, nullptr, nullptr, thumbnail_png);
  });
}

bool Write_Stl_File(vtkPolyData* surface, const std::string& path, std::string* error) {
  // Refused before a temporary file is made, so an earlier model at this path stays.
  if (surface->GetNumberOfPolys() == 0) {
    *error = "the surface has no triangles: " + path + " not written";
    return false;
  }
  return Put_In_Place(path, error, [&](const std::string& temporary) {
    return Fill_File(temporary, error, [&](int fd) {
      return Write_Stl(surface, /*ascii=*/false, temporary, fd);
    });
  });
}

// "out/model.obj" gives "out/model.mtl"; "scan.v2/model" has its dot in the folder's name and
// gives "scan.v2/model.mtl".
std::string Material_Path(const std::string& obj_path) {
  const size_t dot = obj_path.rfind('.');
  const size_t slash = obj_path.rfind('/');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? obj_path.substr(0, dot) : obj_path) + ".mtl";
}

bool Write_Model_File(const Model_Part& part, Model_Format format, bool ascii,
                      const std::string& path, std::string* error,
                      const std::vector<uint8_t>* thumbnail_png) {
  if (format == Model_Format::k3mf) {
    return Put_In_Place(path, error, [&](const std::string& temporary) {
      return Write_3mf({part}, temporary, error, thumbnail_png);
    });
  }
  if (format == Model_Format::kObj) {
    // The material first: an OBJ file whose material is missing still reads.
    const std::string material = Material_Path(path);
    // Each of the two files is whole by itself, but they are replaced one after the other: if the
    // OBJ then fails, the new material stays.
    const bool written = Put_In_Place(material, error, [&](const std::string& temporary) {
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) {
        *error = std::strerror(errno);
        return false;
      }
      Output out(fd);
      out.Text("# Orvex material\nnewmtl %s\n", Obj_Name(part.name).c_str());
      // Colour channels go from 0..255 to 0..1: 255 is written as 1.000000 and 128 as 0.501961.
      out.Text("Kd %.6f %.6f %.6f\n", part.color[0] / 255.0, part.color[1] / 255.0,
               part.color[2] / 255.0);
      out.Text("Ka 0 0 0\nKs 0 0 0\nd 1\nillum 1\n");
      const bool ok = out.Flush();
      const int saved = errno;
      if (::close(fd) != 0 || !ok) {
        *error = saved != 0 ? std::strerror(saved) : "write failed";
        return false;
      }
      return true;
    });
    if (!written) return false;
    // The OBJ names its material without a folder because both files lie side by side, so the pair
    // can be moved together.
    const std::string header = Base_Name(material);
    return Put_In_Place(path, error, [&](const std::string& temporary) {
      return Encode(*part.mesh, format, ascii, temporary, error, &part, &header);
    });
  }
  // STL and PLY take the mesh alone: the part's name and colour and the thumbnail are not passed
  // on.
  return Write_Model_File(*part.mesh, format, ascii, path, error);
}

bool Write_3mf_Parts(const std::vector<Model_Part>& parts, const std::string& path,
                     std::string* error, const std::vector<uint8_t>* thumbnail_png) {
  // The parts share one package file, so they are put in place together or not at all.
  return Put_In_Place(path, error, [&](const std::string& temporary) {
    return Write_3mf_Package(parts, temporary, error, thumbnail_png);
  });
}

}  // namespace orvex
