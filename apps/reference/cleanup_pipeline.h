// The clean-up a user of the plain toolkit would build, for the benchmark to
// compare the library's clean-up stages with.
//
// S: the image padded by one voxel (of its lowest value), vtkFlyingEdges3D,
// vtkPolyDataConnectivityFilter keeping the largest region,
// vtkWindowedSincPolyDataFilter (20 iterations, pass band 0.01, normalized
// coordinates, non-manifold smoothing), vtkDecimatePro (target reduction
// 0.9, topology preserved). Q: the same with vtkQuadricDecimation (target
// reduction 0.9) in place of vtkDecimatePro. Either is written by
// vtkSTLWriter in binary.
#ifndef ORVEX_APPS_REFERENCE_CLEANUP_PIPELINE_H
#define ORVEX_APPS_REFERENCE_CLEANUP_PIPELINE_H

#include <array>
#include <string>

#include <vtkImageData.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

namespace orvex::reference {

enum class Decimator { kPro, kQuadric };

enum Cleanup_Stage { kPadding, kSurface, kLargest, kSmoothing, kDecimation,
                     kCleanupWrite };
inline constexpr int kCleanupStageCount = 6;
const char* Cleanup_Stage_Name(int stage);

struct Cleanup_Result {
  // The largest region before smoothing and decimation, and the final model.
  vtkSmartPointer<vtkPolyData> unsimplified, model;
  std::array<double, kCleanupStageCount> seconds{};  // wall time of each stage
};

// The series in `folder` as vtkDICOMReader loads it (files sorted by name).
vtkSmartPointer<vtkImageData> Load_Series(const std::string& folder);

// The iso-surface of `image` padded by one voxel of its lowest value, by
// vtkFlyingEdges3D: closed wherever the surface meets the image's edge.
vtkSmartPointer<vtkPolyData> Padded_Surface(vtkImageData* image, double iso_value);

// Runs S (kPro) or Q (kQuadric) on `image` at `iso_value`; writes the model
// to `stl_path` unless it is empty.
Cleanup_Result Run_Cleanup(vtkImageData* image, double iso_value,
                           Decimator decimator, const std::string& stl_path);

}  // namespace orvex::reference

#endif  // ORVEX_APPS_REFERENCE_CLEANUP_PIPELINE_H
