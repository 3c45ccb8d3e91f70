// The file step of the model stage.
#ifndef ORVEX_SURFACE_SURFACE_H
#define ORVEX_SURFACE_SURFACE_H

#include <cstdint>
#include <string>

class vtkAlgorithmOutput;

namespace orvex {

// Writes the surface at `surface` (an updated polygon pipeline) as binary STL
// to save_Path + file_Name + ".stl". save_Path already ends in "/".
//
// The file is written under a temporary name beside the target and renamed
// over it only when complete, so an earlier model is replaced by a whole new
// one or not at all. A surface without triangles is not written. Returns the
// number of triangles in the file now at the path, 0 when nothing was written.
int64_t Write_STL(vtkAlgorithmOutput* surface, const std::string& save_Path,
                  const std::string& file_Name);

}  // namespace orvex

#endif  // ORVEX_SURFACE_SURFACE_H
