// Whether a placement mirrors: a map from the grid to a frame that turns
// the grid's right-handed axes into left-handed ones (a stack whose slices
// run against their normal, say) makes the triangles wind the wrong way.
#ifndef ORVEX_SURFACE_HANDEDNESS_H
#define ORVEX_SURFACE_HANDEDNESS_H

#include <functional>

#include <vtkSmartPointer.h>

class vtkImageData;
class vtkPolyData;

namespace orvex {

// `place` takes points in grid coordinates of `image` to the frame. Three
// grid steps from the volume's centre go through it; grid steps along
// negative spacings count as mirrored already.
bool Placement_Mirrors(
    vtkImageData& image,
    const std::function<vtkSmartPointer<vtkPolyData>(vtkPolyData*)>& place);

}  // namespace orvex

#endif  // ORVEX_SURFACE_HANDEDNESS_H
