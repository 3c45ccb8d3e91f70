// The centred frame of the model, which the Orvex call writes: the surface
// placed in patient geometry (see patient_geometry.h), moved so that the
// centre of the image volume is at the origin, then turned half a turn about
// Y and half a turn about Z.
#ifndef ORVEX_SURFACE_MODEL_FRAME_H
#define ORVEX_SURFACE_MODEL_FRAME_H

#include <vtkAlgorithmOutput.h>
#include <vtkSmartPointer.h>
#include <vtkTransformPolyDataFilter.h>

#include "surface/patient_geometry.h"

class vtkDICOMReader;
class vtkImageData;
class vtkPolyData;

namespace orvex {

struct Centred_Model {
  // The last stage; its output is the model.
  vtkSmartPointer<vtkTransformPolyDataFilter> turned;
  double volume_centre[3] = {};  // of the image volume, moved to the origin
  double first_centre[3] = {};   // of the surface's bounds after the move
  double final_centre[3] = {};   // and after the turns
  Geometry_Correction correction;

  vtkPolyData* Surface() const { return turned->GetOutput(); }
  vtkAlgorithmOutput* Port() const { return turned->GetOutputPort(); }
};

// Takes `extracted`, a surface of `image` (the reader's loaded image) in grid
// coordinates, to the centred frame. `extracted` is not changed.
Centred_Model Centre_And_Turn(vtkDICOMReader& reader, vtkImageData* image,
                              vtkPolyData* extracted);

}  // namespace orvex

#endif  // ORVEX_SURFACE_MODEL_FRAME_H
