// The surface extraction of the model stage.
#ifndef ORVEX_SURFACE_ISO_SURFACE_H
#define ORVEX_SURFACE_ISO_SURFACE_H

#include <vtkPolyDataAlgorithm.h>

class vtkImageData;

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
//
// Two settings change what is traced, for models meant to be solids:
// - A range [Low, High] traces the boundary of the voxels inside it, as a
//   threshold segmentation's surface: the surface where
//   min(v - Low, High - v) crosses zero. Without a range the surface is
//   where v crosses Value.
// - Closed: the volume is padded by one voxel of outside around every face,
//   whose value puts the cap half a voxel beyond the volume's faces (inside
//   values are mirrored there), so the surface has no boundary where it meets
//   the edge of the scanned volume; a voxel at the value (or at an end of the
//   range) counts as inside, lifted half a unit off zero for integer voxels,
//   so no vertex lies on a voxel; and the slabs' points are shared along the
//   planes where slabs meet. The output is then one point per cut grid edge,
//   shared by its triangles, and no triangle is dropped. With Closed off a
//   value traces exactly the surface described first.
// With either, each slab's field is made and traced only over the box of its
// inside voxels and one voxel around them: the surface is the same, and the
// air around a body costs one quick scan instead of the field and flying
// edges' passes.
class IsoSurface : public vtkPolyDataAlgorithm {
 public:
  static IsoSurface* New();
  vtkTypeMacro(IsoSurface, vtkPolyDataAlgorithm);

  // Closed: the least value an inside sample of a float or double image
  // holds (a value from 0 up to this is raised to it); integer voxels are
  // lifted by half a unit instead.
  static constexpr float kFloatLift = 1.0f / 1024;

  vtkSetMacro(Value, double);
  vtkGetMacro(Value, double);

  // Traces the range [low, high] instead of the value.
  void SetRange(double low, double high);
  vtkGetMacro(UseRange, bool);

  vtkSetMacro(Closed, bool);
  vtkGetMacro(Closed, bool);

  // About how many voxels one slab holds; a slab has at least one layer of
  // cubes. Small values cut the image into many slabs (tests). Measured for
  // the default of 2 M against 4 M: extraction 10 to 15% faster (a slab's
  // field and the toolkit's arrays stay in cache, and the last slab's join,
  // which runs after all extraction, is shorter), for a peak 2 to 3 MiB
  // higher on a whole conversion; 16 M took 60% longer.
  vtkSetMacro(SlabVoxels, vtkIdType);
  vtkGetMacro(SlabVoxels, vtkIdType);

  // The closed field this filter traces at zero (a range or a value, Closed
  // on) at the voxels of `image` within `box` (an extent inside the image's),
  // in the extent's order, as the floats flying edges reads: at least the
  // lift inside, negative outside. Print preparation builds its fields from
  // these, so that the surface they share with the plain extraction is the
  // same to the bit. False when the image has no plain block of scalars.
  bool Closed_Field(vtkImageData* image, const int box[6], float* values) const;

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
  bool UseRange = false;
  double Low = 0.0;
  double High = 0.0;
  bool Closed = false;
  vtkIdType SlabVoxels = vtkIdType{2} << 20;
};

}  // namespace orvex

#endif  // ORVEX_SURFACE_ISO_SURFACE_H
