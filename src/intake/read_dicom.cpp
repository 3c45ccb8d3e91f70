#include <vtkDICOMReader.h>

#include "control/surface_modeler.h"

namespace orvex {

vtkSmartPointer<vtkDICOMReader> SurfaceModeler::Read_Dicom(const char*) {
  return vtkSmartPointer<vtkDICOMReader>::New();
}

}  // namespace orvex
