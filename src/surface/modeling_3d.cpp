#include <vtkDICOMReader.h>
#include <vtkImageData.h>

#include "control/surface_modeler.h"

namespace orvex {

vtkSmartPointer<vtkImageData> SurfaceModeler::Modeling_3D(
    vtkSmartPointer<vtkDICOMReader>, std::string, std::string, bool, int32_t) {
  return vtkSmartPointer<vtkImageData>::New();
}

}  // namespace orvex
