/*
 * Turns a label volume into one surface file per non-zero value. The volume is read once and
 * scanned for the values it holds; each value then gets its own filter chain from mask to writer,
 * sharing only the loaded image. VTK pulls data through a chain on demand, so a chain does its
 * work when its writer asks for it.
 */
#include "reference/label_export.h"

#include <set>

#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkImageConstantPad.h>
#include <vtkImageData.h>
#include <vtkImageThreshold.h>
#include <vtkNIFTIImageReader.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkSTLWriter.h>
#include <vtkWindowedSincPolyDataFilter.h>

namespace orvex::reference {

int Export_Per_Structure(const std::string& label_map, const std::string& folder,
                         bool smooth) {
  vtkNew<vtkNIFTIImageReader> reader;
  reader->SetFileName(label_map.c_str());
  reader->Update();
  vtkImageData* image = reader->GetOutput();
  if (reader->GetErrorCode() != 0 || image->GetPointData()->GetScalars() == nullptr) return -1;
  std::set<long long> values;
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  for (vtkIdType i = 0; i < scalars->GetNumberOfTuples(); ++i) {
    values.insert(static_cast<long long>(scalars->GetTuple1(i)));
  }
  // Zero is the background; erasing it does nothing when the map holds none.
  values.erase(0);
  int written = 0;
  int extent[6];
  image->GetExtent(extent);
  for (long long value : values) {
    vtkNew<vtkImageThreshold> mask;
    mask->SetInputData(image);
    mask->ThresholdBetween(double(value), double(value));
    mask->SetInValue(1);
    mask->SetOutValue(0);
    mask->SetOutputScalarTypeToUnsignedChar();
    vtkNew<vtkImageConstantPad> pad;
    pad->SetInputConnection(mask->GetOutputPort());
    // One background voxel on each side closes structures that reach the volume's faces. An extent
    // of 0 to 511 becomes -1 to 512 while the origin stays, so positions do not shift.
    pad->SetOutputWholeExtent(extent[0] - 1, extent[1] + 1, extent[2] - 1, extent[3] + 1,
                              extent[4] - 1, extent[5] + 1);
    pad->SetConstant(0);
    vtkNew<vtkDiscreteFlyingEdges3D> surface;
    surface->SetInputConnection(pad->GetOutputPort());
    surface->SetValue(0, 1);
    surface->ComputeNormalsOff();
    surface->ComputeGradientsOff();
    surface->ComputeScalarsOff();
    vtkNew<vtkWindowedSincPolyDataFilter> smoothing;
    smoothing->SetInputConnection(surface->GetOutputPort());
    smoothing->SetNumberOfIterations(20);
    smoothing->SetPassBand(0.01);
    smoothing->NormalizeCoordinatesOn();
    smoothing->NonManifoldSmoothingOn();
    smoothing->BoundarySmoothingOff();
    smoothing->FeatureEdgeSmoothingOff();
    vtkNew<vtkSTLWriter> writer;
    // Without smoothing the writer connects past the smoothing filter, which then never executes.
    writer->SetInputConnection(smooth ? smoothing->GetOutputPort() : surface->GetOutputPort());
    const std::string file = folder + "/label-" + std::to_string(value) + ".stl";
    writer->SetFileName(file.c_str());
    writer->SetFileTypeToBinary();
    // A failed write is left out of the count and the loop goes on with the next value.
    if (writer->Write() == 1) ++written;
  }
  return written;
}

}  // namespace orvex::reference
