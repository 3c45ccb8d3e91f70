#include <vtkDICOMReader.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkTransform.h>
#include <vtkTransformPolyDataFilter.h>
#include <vtkTrivialProducer.h>

#include "control/stage_observer.h"
#include "control/surface_modeler.h"
#include "surface/iso_surface.h"
#include "surface/iso_value.h"
#include "surface/patient_geometry.h"
#include "surface/surface.h"

namespace orvex {
namespace {

std::string Point_Line(const char* x, const char* y, const char* z,
                       const double point[3]) {
  return std::string(x) + Number_Text(point[0]) + y + Number_Text(point[1]) +
         z + Number_Text(point[2]);
}

vtkSmartPointer<vtkTransformPolyDataFilter> Transformed(
    vtkTransform* transform, vtkAlgorithmOutput* input) {
  auto filter = vtkSmartPointer<vtkTransformPolyDataFilter>::New();
  filter->SetTransform(transform);
  filter->SetInputConnection(input);
  filter->Update();
  return filter;
}

}  // namespace

// The model's frame: the image grid's world coordinates (origin and spacing of
// the series), placed in patient geometry when the series is tilted or
// unevenly spaced, moved so the centre of the image volume is at the origin,
// then turned half a turn about Y and half a turn about Z. What that frame is
// in the patient is set out in surface/patient_geometry.h.
vtkSmartPointer<vtkImageData> SurfaceModeler::Modeling_3D(
    vtkSmartPointer<vtkDICOMReader> reader, std::string save_Path,
    std::string file_Name, bool auto_Mode, int32_t set_value) {
  Console_Line("");
  Console_Line("Start 3D Modeling");
  Write_Log("Start 3D Modeling : 170");

  // Shares the reader's voxels: nothing changes either image after the copy.
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->ShallowCopy(reader->GetOutput());
  auto cubes = vtkSmartPointer<IsoSurface>::New();
  cubes->SetInputData(image);

  set_value = Iso_Value_Step(*this, auto_Mode, set_value);
  cubes->SetValue(static_cast<double>(set_value));
  cubes->Update();
  Stage_Done(Stage::kExtraction);

  double volume[3];
  image->GetCenter(volume);
  Console_Line(Point_Line("volume_x: ", ", volume_y: ", ", volume_z: ", volume));
  // Nothing reads the voxels after the extraction (the geometry is the
  // grid's, not the scalars'): their memory goes before the surface is
  // turned and written, so the call's peak is the extraction's.
  image->GetPointData()->Initialize();
  reader->GetOutput()->GetPointData()->Initialize();

  auto centring = vtkSmartPointer<vtkTransform>::New();
  centring->Translate(-volume[0], -volume[1], -volume[2]);
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->ShallowCopy(cubes->GetOutput());
  if (const char* line =
          Correction_Line(Place_In_Patient_Geometry(*reader, surface))) {
    Console_Line(line);
    Write_Log(line);
  }
  auto placed = vtkSmartPointer<vtkTrivialProducer>::New();
  placed->SetOutput(surface);
  auto centred = Transformed(centring, placed->GetOutputPort());
  double first[3];
  centred->GetOutput()->GetCenter(first);
  Console_Line(Point_Line("x1: ", ", y1: ", ", z1: ", first));

  auto y_turn = vtkSmartPointer<vtkTransform>::New();
  y_turn->RotateWXYZ(180, 0, 1, 0);
  auto y_turned = Transformed(y_turn, centred->GetOutputPort());
  auto z_turn = vtkSmartPointer<vtkTransform>::New();
  z_turn->RotateWXYZ(180, 0, 0, 1);
  auto z_turned = Transformed(z_turn, y_turned->GetOutputPort());
  double final_centre[3];
  z_turned->GetOutput()->GetCenter(final_centre);
  Console_Line(
      Point_Line("rotate_x: ", ", rotate_y: ", ", rotate_z: ", final_centre));
  Stage_Done(Stage::kTurns);

  if (series_Incomplete == 0) {
    model_Triangles = Write_STL(z_turned->GetOutputPort(), save_Path, file_Name);
  }
  Stage_Done(Stage::kStlWrite);
  if (model_Triangles == 0) {
    Console_Line("No model written");
    Write_Log("No model written");
  }

  Console_Line("");
  Console_Line("End 3D Modeling");
  Write_Log("End 3D Modeling : 568");
  return image;
}

}  // namespace orvex
