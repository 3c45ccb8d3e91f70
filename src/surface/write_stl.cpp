#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <vtkAlgorithm.h>
#include <vtkAlgorithmOutput.h>
#include <vtkPolyData.h>
#include <vtkSTLWriter.h>
#include <vtkSmartPointer.h>

#include "platform/temporary_files.h"
#include "formats/stl_binary.h"
#include "surface/surface.h"

namespace orvex {
namespace {

constexpr int64_t kHeaderBytes = 84;  // 80-byte header, 32-bit count
constexpr int64_t kFacetBytes = 50;   // normal, three vertices, attribute

// The triangle count of a complete binary STL file, 0 for anything else.
int64_t Complete_Triangles(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char count[4] = {};
  in.seekg(80);
  if (!in.read(reinterpret_cast<char*>(count), sizeof count)) return 0;
  const int64_t triangles = int64_t{count[0]} | int64_t{count[1]} << 8 |
                            int64_t{count[2]} << 16 | int64_t{count[3]} << 24;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 ||
      st.st_size != kHeaderBytes + kFacetBytes * triangles) {
    return 0;
  }
  return triangles;
}

// The bytes vtkSTLWriter would write, by the faster encoder when it covers
// the surface. True when the file is complete.
bool Encode(vtkAlgorithmOutput* surface, vtkPolyData* polygons,
            const std::string& temporary) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const int64_t encoded = Encode_Binary_Stl(polygons, fd);
  if (::close(fd) != 0 || encoded == kWriteFailed) return false;
  if (encoded != kNotCovered) return true;

  auto writer = vtkSmartPointer<vtkSTLWriter>::New();
  writer->SetFileName(temporary.c_str());
  writer->SetInputConnection(surface);
  writer->SetFileTypeToBinary();
  return writer->Write() == 1 && writer->GetErrorCode() == 0;
}

}  // namespace

int64_t Write_STL(vtkAlgorithmOutput* surface, const std::string& save_Path,
                  const std::string& file_Name) {
  const std::string path = save_Path + file_Name + ".stl";
  auto* polygons = vtkPolyData::SafeDownCast(
      surface->GetProducer()->GetOutputDataObject(surface->GetIndex()));
  if (polygons == nullptr || polygons->GetNumberOfCells() == 0) return 0;

  const std::string temporary = platform::Create_Temporary_Beside(path);
  if (temporary.empty()) return 0;

  const int64_t triangles =
      Encode(surface, polygons, temporary) ? Complete_Triangles(temporary) : 0;
  // A rename over an existing model is atomic for readers, and on ext4 it
  // also makes the new data reach the disk before the name does, so a power
  // loss does not leave an empty file where a good model stood.
  if (triangles == 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return 0;
  }
  return triangles;
}

}  // namespace orvex
