/*
 * Turns a VTK surface into binary STL by settling the concrete types of the point and cell arrays
 * once, then running one templated loop over raw pointers. The entry point picks float or double
 * coordinates, Encode_Cells picks the type of the cell ids, and Encode_With makes the remaining
 * checks, writes the 84 leading bytes and passes the facets on to Encode_Facets. The checks here
 * that give kNotCovered come before the first write, so the order in Encode_With matters. After
 * kWriteFailed, part of the data may already be in the file.
 */
#include "formats/stl_binary.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSTLWriter.h>

#include "mesh/triangle_cells.h"

namespace orvex {
namespace {

constexpr size_t kHeaderBytes = 80;
// Twelve 4-byte floats (the normal and three vertices) and a 2-byte attribute.
constexpr size_t kFacetBytes = 50;
constexpr size_t kFacetsPerBlock = 20000;  // 1 MB blocks

// write() may take fewer bytes than asked, so the loop moves on by what was taken. An interrupted
// call is repeated; a return of 0 counts as failure, since repeating it could loop forever. Size 0
// succeeds without a call, which Encode_Facets needs when its last block has just been written.
bool Write_All(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The writer's header: its text, cut to 79 characters, then zeros to 80
// bytes. A text starting "solid" is handled another way there, so it is not
// covered here.
bool Default_Header(unsigned char header[kHeaderBytes]) {
  vtkNew<vtkSTLWriter> writer;
  const char* text = writer->GetHeader();
  const std::string value = text != nullptr ? text : "";
  if (value.rfind("solid", 0) == 0 || writer->GetBinaryHeader() != nullptr) {
    return false;
  }
  std::memset(header, 0, kHeaderBytes);
  std::memcpy(header, value.data(), std::min(value.size(), kHeaderBytes - 1));
  return true;
}

// vtkTriangle::ComputeNormal on the points as doubles: the cross product of
// (v3 - v2) and (v1 - v2), divided by its length unless that is zero. Each
// product and difference is one rounded double operation, as there; nothing
// may be fused.
void Facet_Normal(const double v1[3], const double v2[3], const double v3[3],
                  double n[3]) {
  // For v1 = (0,0,0), v2 = (1,0,0), v3 = (0,1,0): a = (-1,1,0), b = (-1,0,0) and n = (0,0,1), so a
  // counterclockwise triangle faces the viewer.
  const double ax = v3[0] - v2[0], ay = v3[1] - v2[1], az = v3[2] - v2[2];
  const double bx = v1[0] - v2[0], by = v1[1] - v2[1], bz = v1[2] - v2[2];
  n[0] = ay * bz - az * by;
  n[1] = az * bx - ax * bz;
  n[2] = ax * by - ay * bx;
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (length != 0.0) {
    n[0] /= length;
    n[1] /= length;
    n[2] /= length;
  }
}

void Put_Floats(unsigned char* out, const double v[3]) {
  const float f[3] = {static_cast<float>(v[0]), static_cast<float>(v[1]),
                      static_cast<float>(v[2])};
  // Copied bytewise because facets are 50 bytes long: the second one's floats start at offset 50,
  // which is not aligned for a float.
  std::memcpy(out, f, sizeof f);  // little-endian, as the format is
}

template <typename Coordinate, typename Ids>
bool Encode_Facets(const Coordinate* xyz, const Ids* ids, vtkIdType triangles,
                   int fd) {
  std::vector<unsigned char> block(kFacetsPerBlock * kFacetBytes);
  size_t used = 0;
  for (vtkIdType t = 0; t < triangles; ++t) {
    double v[3][3];
    for (int corner = 0; corner < 3; ++corner) {
      const Coordinate* p = xyz + 3 * static_cast<vtkIdType>(ids[3 * t + corner]);
      // Kept as doubles so that the normal comes from the points before they are rounded to float
      // for the file.
      v[corner][0] = p[0];
      v[corner][1] = p[1];
      v[corner][2] = p[2];
    }
    double n[3];
    Facet_Normal(v[0], v[1], v[2], n);
    unsigned char* out = block.data() + used;
    Put_Floats(out, n);
    Put_Floats(out + 12, v[0]);
    Put_Floats(out + 24, v[1]);
    Put_Floats(out + 36, v[2]);
    out[48] = out[49] = 0;
    used += kFacetBytes;
    // The block holds a whole number of facets, so `used` meets its size exactly and no facet is
    // split. 45,000 triangles give two full blocks here and 250,000 bytes in the last write below.
    if (used == block.size()) {
      if (!Write_All(fd, block.data(), used)) return false;
      used = 0;
    }
  }
  return Write_All(fd, block.data(), used);
}

template <typename Coordinate, typename Ids>
int64_t Encode_With(const Coordinate* xyz, Ids* offsets, Ids* connectivity,
                    int fd) {
  if (!Triangles_Alone(offsets, connectivity)) return kNotCovered;
  // The offsets have one entry more than there are cells: 0, 3, 6 for two triangles.
  const vtkIdType triangles = offsets->GetNumberOfValues() - 1;
  // The count field of the format has 32 bits.
  if (triangles > std::numeric_limits<uint32_t>::max()) return kNotCovered;
  unsigned char header[kHeaderBytes + 4];
  if (!Default_Header(header)) return kNotCovered;
  const auto count = static_cast<uint32_t>(triangles);
  std::memcpy(header + kHeaderBytes, &count, 4);
  if (!Write_All(fd, header, sizeof header) ||
      !Encode_Facets(xyz, connectivity->GetPointer(0), triangles, fd)) {
    return kWriteFailed;
  }
  return triangles;
}

template <typename Coordinate>
int64_t Encode_Cells(const Coordinate* xyz, vtkCellArray* polys, int fd) {
  return Visit_Cells(polys, [&](auto* offsets, auto* connectivity) {
    return Encode_With(xyz, offsets, connectivity, fd);
  });
}

}  // namespace

int64_t Encode_Binary_Stl(vtkPolyData* surface, int fd) {
  vtkPoints* points = surface->GetPoints();
  if (points == nullptr || surface->GetStrips()->GetNumberOfCells() != 0) {
    return kNotCovered;
  }
  vtkDataArray* data = points->GetData();
  if (auto* floats = vtkFloatArray::FastDownCast(data)) {
    return Encode_Cells(floats->GetPointer(0), surface->GetPolys(), fd);
  }
  if (auto* doubles = vtkDoubleArray::FastDownCast(data)) {
    return Encode_Cells(doubles->GetPointer(0), surface->GetPolys(), fd);
  }
  // Points of another type, such as integers, fail both casts and end here.
  return kNotCovered;
}

}  // namespace orvex
