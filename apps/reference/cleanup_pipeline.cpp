/*
 * Turns a CT volume into a simplified surface model through a fixed chain of VTK filters and times
 * each stage. Run_Cleanup pads, extracts, keeps the largest region, smooths, decimates and can
 * write an STL file, while Padded_Surface stops after extraction and shares the same two helpers.
 * Load_Series supplies a volume from a folder of DICOM files.
 */
#include "reference/cleanup_pipeline.h"
#include "reference/reference_pipeline.h"


#include <chrono>

#include <vtkDICOMReader.h>
#include <vtkDecimatePro.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageConstantPad.h>
#include <vtkPolyDataConnectivityFilter.h>
#include <vtkQuadricDecimation.h>
#include <vtkSTLWriter.h>
#include <vtkWindowedSincPolyDataFilter.h>

namespace orvex::reference {

// `stage` must lie in 0..kCleanupStageCount - 1, and the names must stay in the order of the stage
// constants.
const char* Cleanup_Stage_Name(int stage) {
  static const char* const names[kCleanupStageCount] = {
      "padding", "extraction", "largest region", "smoothing", "decimation",
      "STL write"};
  return names[stage];
}

vtkSmartPointer<vtkImageData> Load_Series(const std::string& folder) {
  auto reader = vtkSmartPointer<vtkDICOMReader>::New();
  reader->SetFileNames(Sorted_Files(folder));
  reader->Update();
  return reader->GetOutput();
}

namespace {

vtkSmartPointer<vtkImageConstantPad> Padded(vtkImageData* image) {
  int extent[6];
  image->GetExtent(extent);
  for (int axis = 0; axis < 3; ++axis) {
    // Adds one voxel on both sides, so an axis running 0..63 becomes -1..64.
    --extent[2 * axis];
    ++extent[2 * axis + 1];
  }
  auto pad = vtkSmartPointer<vtkImageConstantPad>::New();
  pad->SetInputData(image);
  pad->SetOutputWholeExtent(extent);
  // A border at the image minimum lies below any iso value above that minimum, so surfaces that
  // reach the volume's edge come out closed instead of open.
  pad->SetConstant(image->GetScalarRange()[0]);
  pad->Update();
  return pad;
}

vtkSmartPointer<vtkFlyingEdges3D> Surface_Of(vtkAlgorithmOutput* image,
                                             double iso_value) {
  auto surface = vtkSmartPointer<vtkFlyingEdges3D>::New();
  surface->SetInputConnection(image);
  surface->SetValue(0, iso_value);
  surface->ComputeNormalsOff();
  surface->ComputeGradientsOff();
  surface->ComputeScalarsOff();
  surface->Update();
  return surface;
}

}  // namespace

vtkSmartPointer<vtkPolyData> Padded_Surface(vtkImageData* image, double iso_value) {
  const auto pad = Padded(image);
  return Surface_Of(pad->GetOutputPort(), iso_value)->GetOutput();
}

Cleanup_Result Run_Cleanup(vtkImageData* image, double iso_value,
                           Decimator decimator, const std::string& stl_path) {
  using Clock = std::chrono::steady_clock;
  Cleanup_Result result;
  Clock::time_point mark = Clock::now();
  // Charges the time since the previous call to `stage`, so it must be called once after each
  // stage, in order.
  const auto stage_done = [&](int stage) {
    const Clock::time_point now = Clock::now();
    result.seconds[stage] = std::chrono::duration<double>(now - mark).count();
    mark = now;
  };

  const auto pad = Padded(image);
  stage_done(kPadding);

  const auto surface = Surface_Of(pad->GetOutputPort(), iso_value);
  stage_done(kSurface);

  auto largest = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
  largest->SetInputConnection(surface->GetOutputPort());
  largest->SetExtractionModeToLargestRegion();
  // VTK filters run on demand; without this Update the work would be done, and timed, in a later
  // stage.
  largest->Update();
  stage_done(kLargest);

  auto smoothing = vtkSmartPointer<vtkWindowedSincPolyDataFilter>::New();
  smoothing->SetInputConnection(largest->GetOutputPort());
  smoothing->SetNumberOfIterations(20);
  smoothing->SetPassBand(0.01);
  smoothing->NormalizeCoordinatesOn();
  smoothing->NonManifoldSmoothingOn();
  smoothing->Update();
  stage_done(kSmoothing);

  // Holding the common base class lets both decimators share the connection, update and timing
  // below.
  vtkSmartPointer<vtkPolyDataAlgorithm> decimation;
  if (decimator == Decimator::kPro) {
    auto pro = vtkSmartPointer<vtkDecimatePro>::New();
    // Asks for 90% fewer triangles, so 100,000 would become about 10,000; preserving topology can
    // stop the filter short of that.
    pro->SetTargetReduction(0.9);
    pro->PreserveTopologyOn();
    decimation = pro;
  } else {
    auto quadric = vtkSmartPointer<vtkQuadricDecimation>::New();
    quadric->SetTargetReduction(0.9);
    decimation = quadric;
  }
  decimation->SetInputConnection(smoothing->GetOutputPort());
  decimation->Update();
  stage_done(kDecimation);

  // An empty path skips the file, yet the stage is still stamped, with a time near zero.
  if (!stl_path.empty()) {
    auto writer = vtkSmartPointer<vtkSTLWriter>::New();
    writer->SetFileName(stl_path.c_str());
    writer->SetInputConnection(decimation->GetOutputPort());
    writer->SetFileTypeToBinary();
    writer->Write();
  }
  stage_done(kCleanupWrite);

  // Taken before smoothing, so it differs from `model` by both smoothing and decimation.
  result.unsimplified = largest->GetOutput();
  result.model = decimation->GetOutput();
  return result;
}

}  // namespace orvex::reference
