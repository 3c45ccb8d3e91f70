/*
 * Carries an extracted surface through placement, centring and two half turns, running each
 * transform at once so that the centres can be measured between the stages.
 */
#include "surface/model_frame.h"

#include <vtkDICOMReader.h>
#include <vtkImageData.h>
#include <vtkPolyData.h>
#include <vtkTransform.h>
#include <vtkTrivialProducer.h>

namespace orvex {
namespace {

vtkSmartPointer<vtkTransformPolyDataFilter> Transformed(
    vtkTransform* transform, vtkAlgorithmOutput* input) {
  // The filter holds references to its transform and its input's producer, so the earlier stages
  // outlive the caller's local pointers.
  auto filter = vtkSmartPointer<vtkTransformPolyDataFilter>::New();
  filter->SetTransform(transform);
  filter->SetInputConnection(input);
  filter->Update();
  return filter;
}

}  // namespace

Centred_Model Centre_And_Turn(vtkDICOMReader& reader, vtkImageData* image,
                              vtkPolyData* extracted) {
  Centred_Model model;
  image->GetCenter(model.volume_centre);
  const double* c = model.volume_centre;

  auto centring = vtkSmartPointer<vtkTransform>::New();
  centring->Translate(-c[0], -c[1], -c[2]);
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->ShallowCopy(extracted);
  model.correction = Place_In_Patient_Geometry(reader, surface);
  auto placed = vtkSmartPointer<vtkTrivialProducer>::New();
  // Wraps the bare surface in a producer, since the filters connect through output ports.
  placed->SetOutput(surface);
  auto centred = Transformed(centring, placed->GetOutputPort());
  centred->GetOutput()->GetCenter(model.first_centre);

  // Together the turns negate y and z: (10, 20, 30) becomes (-10, 20, -30), then (10, -20, -30).
  auto y_turn = vtkSmartPointer<vtkTransform>::New();
  y_turn->RotateWXYZ(180, 0, 1, 0);
  auto y_turned = Transformed(y_turn, centred->GetOutputPort());
  auto z_turn = vtkSmartPointer<vtkTransform>::New();
  z_turn->RotateWXYZ(180, 0, 0, 1);
  model.turned = Transformed(z_turn, y_turned->GetOutputPort());
  model.Surface()->GetCenter(model.final_centre);
  return model;
}

}  // namespace orvex
