// The plain pipeline from the same dependencies, built in the most direct
// way: what the library's output is checked against and timed against.
//
// Sorted folder listing, vtkDICOMReader, vtkImageHistogramStatistics, a deep
// copy of the image, vtkMarchingCubes with its default settings, the centring
// and the two half-turns as three vtkTransformPolyDataFilter stages, and
// vtkSTLWriter in binary straight to the target path.
#ifndef ORVEX_APPS_REFERENCE_PIPELINE_H
#define ORVEX_APPS_REFERENCE_PIPELINE_H

#include <array>
#include <cstdint>
#include <string>

#include <vtkSmartPointer.h>
#include <vtkStringArray.h>

namespace orvex::reference {

enum Stage { kListing, kLoad, kStatistics, kCopy, kExtraction, kTurns, kWrite };
inline constexpr int kStageCount = 7;
const char* Stage_Name(int stage);

struct Result {
  int64_t triangles = 0;                  // in the written surface
  std::array<double, kStageCount> seconds{};  // wall time of each stage
  // What the three centre lines print, in the same text.
  std::string volume_line, first_line, final_line;
};

// The regular files of `folder` but dot-names, sorted by name: the file list
// a direct user hands the reader.
vtkSmartPointer<vtkStringArray> Sorted_Files(const std::string& folder);

// Models the series in `folder` at `iso_value` into `stl_path`.
Result Run(const std::string& folder, double iso_value,
           const std::string& stl_path);

}  // namespace orvex::reference

#endif  // ORVEX_APPS_REFERENCE_PIPELINE_H
