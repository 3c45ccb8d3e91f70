#include <vtkDICOMReader.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include "control/stage_observer.h"
#include "control/surface_modeler.h"
#include "surface/iso_surface.h"
#include "surface/iso_value.h"
#include "surface/model_frame.h"
#include "surface/surface.h"

namespace orvex {
namespace {

std::string Point_Line(const char* x, const char* y, const char* z,
                       const double point[3]) {
  return std::string(x) + Number_Text(point[0]) + y + Number_Text(point[1]) +
         z + Number_Text(point[2]);
}

}  // namespace

// The model's frame is the centred frame of surface/model_frame.h.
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

  // Nothing reads the voxels after the extraction (the geometry is the
  // grid's, not the scalars'): their memory goes before the surface is
  // turned and written, so the call's peak is the extraction's.
  image->GetPointData()->Initialize();
  reader->GetOutput()->GetPointData()->Initialize();

  const Centred_Model model = Centre_And_Turn(*reader, image, cubes->GetOutput());
  Console_Line(Point_Line("volume_x: ", ", volume_y: ", ", volume_z: ",
                          model.volume_centre));
  if (const char* line = Correction_Line(model.correction)) {
    Console_Line(line);
    Write_Log(line);
  }
  Console_Line(Point_Line("x1: ", ", y1: ", ", z1: ", model.first_centre));
  Console_Line(Point_Line("rotate_x: ", ", rotate_y: ", ", rotate_z: ",
                          model.final_centre));
  Stage_Done(Stage::kTurns);

  if (series_Incomplete == 0) {
    model_Triangles = Write_STL(model.Port(), save_Path, file_Name);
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
