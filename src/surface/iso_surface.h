// The surface extraction of the model stage.
#ifndef ORVEX_SURFACE_ISO_SURFACE_H
#define ORVEX_SURFACE_ISO_SURFACE_H

#include <vtkPolyDataAlgorithm.h>

namespace orvex {

// The iso-surface of an image at one value: the triangles vtkMarchingCubes
// makes, in its order, with its vertex coordinates; no point data.
//
// Flying edges (threaded through VTK's SMP tools) visits the cubes in the same
// order and interpolates the same way, but where a voxel equals the value
// exactly it keeps triangles with a vertex repeated, which marching cubes
// merges away; those are dropped. Its points are not merged, so the surface
// has a point for every cut edge where marching cubes has one for every
// distinct position: the same positions, and the same bounds.
//
// Flying edges runs on one slab of slices at a time and the slabs' triangles
// are joined in slice order, which is the whole image's order. Its scratch
// memory then stays small and is reused from slab to slab instead of being
// fresh pages for the whole image; the joined surface lives in memory meant
// for huge pages.
//
// Images that flying edges does not cover the same way (no scalars or more
// than one component, a turned grid, fewer than two samples along an axis,
// scalars not in one plain block) go to marching cubes.
class IsoSurface : public vtkPolyDataAlgorithm {
 public:
  static IsoSurface* New();
  vtkTypeMacro(IsoSurface, vtkPolyDataAlgorithm);

  vtkSetMacro(Value, double);
  vtkGetMacro(Value, double);

  // About how many voxels one slab holds; a slab has at least one layer of
  // cubes. Small values cut the image into many slabs (tests).
  vtkSetMacro(SlabVoxels, vtkIdType);
  vtkGetMacro(SlabVoxels, vtkIdType);

 protected:
  IsoSurface() = default;
  ~IsoSurface() override = default;

  int FillInputPortInformation(int port, vtkInformation* info) override;
  int RequestData(vtkInformation* request, vtkInformationVector** inputVector,
                  vtkInformationVector* outputVector) override;

 private:
  IsoSurface(const IsoSurface&) = delete;
  void operator=(const IsoSurface&) = delete;

  double Value = 0.0;
  vtkIdType SlabVoxels = vtkIdType{4} << 20;
};

}  // namespace orvex

#endif  // ORVEX_SURFACE_ISO_SURFACE_H
