// The per-structure export a user of the plain toolkit would build for a
// label map, for the benchmark to compare the library's with: for each
// label value present, the image thresholded to a mask of that value,
// padded by one voxel of background, vtkDiscreteFlyingEdges3D,
// vtkWindowedSincPolyDataFilter (20 iterations, pass band 0.01, normalized
// coordinates, non-manifold smoothing) and one binary STL file by
// vtkSTLWriter, named by the value.
#ifndef ORVEX_APPS_REFERENCE_LABEL_EXPORT_H
#define ORVEX_APPS_REFERENCE_LABEL_EXPORT_H

#include <string>

namespace orvex::reference {

// Reads `label_map` (NIfTI) with vtkNIFTIImageReader and writes
// `folder`/label-<value>.stl for every value but 0; `smooth` false leaves
// out the smoothing. Returns the number of files written, -1 when the file
// cannot be read.
int Export_Per_Structure(const std::string& label_map, const std::string& folder,
                         bool smooth = true);

}  // namespace orvex::reference

#endif  // ORVEX_APPS_REFERENCE_LABEL_EXPORT_H
