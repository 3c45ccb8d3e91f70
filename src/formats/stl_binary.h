// Binary STL encoding of a triangle surface, written straight to a file.
#ifndef ORVEX_FORMATS_STL_BINARY_H
#define ORVEX_FORMATS_STL_BINARY_H

#include <cstdint>

class vtkPolyData;

namespace orvex {

// Writes `surface` to the open file `fd` as the bytes vtkSTLWriter writes in
// binary mode with its default header: the header, the triangle count, then
// per triangle the facet normal (from the winding, as vtkTriangle computes
// it), the three vertices as floats and a zero attribute.
//
// vtkSTLWriter makes 5 buffered stream calls per facet and reads every point
// through a virtual call; this fills a buffer and writes it in large blocks.
// It covers surfaces whose polygons are all triangles, with no strips, and
// float or double points; vertices and lines are not written, as there.
//
// Returns the number of triangles written, kNotCovered for any other surface
// (nothing written), kWriteFailed when the file could not be written.
inline constexpr int64_t kNotCovered = -1;
inline constexpr int64_t kWriteFailed = -2;
int64_t Encode_Binary_Stl(vtkPolyData* surface, int fd);

}  // namespace orvex

#endif  // ORVEX_FORMATS_STL_BINARY_H
