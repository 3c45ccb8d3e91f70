// Reads a binary STL file for the tests, with no help from the toolkit.
#ifndef ORVEX_TESTS_STL_H
#define ORVEX_TESTS_STL_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace orvex::test {

using Vertex = std::array<float, 3>;
using Triangle = std::array<Vertex, 3>;

struct Stl {
  bool valid = false;  // 80-byte header, count, 50 bytes a facet, nothing more
  std::vector<Triangle> triangles;
};

inline Stl Read_Stl(const std::string& path) {
  const std::string bytes = Read_File(path);
  Stl stl;
  if (bytes.size() < 84) return stl;
  uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 80, 4);
  if (bytes.size() != 84 + 50 * uint64_t{count}) return stl;
  stl.valid = true;
  stl.triangles.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each facet: normal (skipped), three vertices, a 16-bit attribute.
    std::memcpy(stl.triangles[i].data(), bytes.data() + 84 + 50 * i + 12, 36);
  }
  return stl;
}

}  // namespace orvex::test

#endif  // ORVEX_TESTS_STL_H
