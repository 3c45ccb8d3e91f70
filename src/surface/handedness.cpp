/*
 * Probes the placement with the volume's centre and one step along each axis, then compares the
 * handedness of the placed steps with that of the grid's own.
 */
#include "surface/handedness.h"

#include <vtkImageData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

namespace orvex {

bool Placement_Mirrors(
    vtkImageData& image,
    const std::function<vtkSmartPointer<vtkPolyData>(vtkPolyData*)>& place) {
  double centre[3];
  image.GetCenter(centre);
  const double* spacing = image.GetSpacing();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->InsertNextPoint(centre);
  for (int a = 0; a < 3; ++a) {
    double p[3] = {centre[0], centre[1], centre[2]};
    p[a] += spacing[a];
    points->InsertNextPoint(p);
  }
  auto probe = vtkSmartPointer<vtkPolyData>::New();
  probe->SetPoints(points);
  // Points are read back by index, so `place` must keep their order.
  const vtkSmartPointer<vtkPolyData> placed = place(probe);
  double o[3], d[3][3];
  placed->GetPoint(0, o);
  for (int a = 0; a < 3; ++a) {
    placed->GetPoint(a + 1, d[a]);
    // Subtracting the placed centre cancels any translation.
    for (int b = 0; b < 3; ++b) d[a][b] -= o[b];
  }
  const double det = d[0][0] * (d[1][1] * d[2][2] - d[1][2] * d[2][1]) -
                     d[0][1] * (d[1][0] * d[2][2] - d[1][2] * d[2][0]) +
                     d[0][2] * (d[1][0] * d[2][1] - d[1][1] * d[2][0]);
  const double grid = spacing[0] * spacing[1] * spacing[2];
  // Spacings 1, 1, -2 left in place give det -2 and grid -2: product 4, not mirrored.
  return det * grid < 0;
}

}  // namespace orvex
