/*
 * Prepares a traced solid for printing by editing one voxel field and tracing it again. The closed
 * field is copied into a box cut around the surface. Filling cavities, hollowing and cutting drain
 * holes then change that copy in this order, each step building on the values the one before left.
 * The surface is extracted again only after a step that changed the solid, so with nothing to fill
 * or hollow the result keeps the surface it was given. Progress calls between the steps can cancel
 * the run.
 */
#include "print/print.h"

#include <algorithm>
#include <cmath>

#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>

#include "mesh/measure.h"
#include "mesh/solids.h"
#include "mesh/topology.h"
#include "print/cavities.h"
#include "print/drain_holes.h"
#include "surface/iso_surface.h"

namespace orvex {
namespace {

// The box of `image` that holds every inside voxel and one voxel around
// them: within the bounds of the closed surface traced from them.
Voxel_Box Box_Of(vtkImageData* image, vtkPolyData* surface) {
  Voxel_Box box;
  const int* extent = image->GetExtent();
  const double* origin = image->GetOrigin();
  const double* spacing = image->GetSpacing();
  double bounds[6];
  surface->GetBounds(bounds);
  for (int a = 0; a < 3; ++a) {
    // Bounds become fractional voxel indices. With negative spacing u and v come out swapped,
    // hence the min and max below. For origin 0, spacing 0.5 and bounds 2.2 to 7.1, u is 4.4 and v
    // is 14.2, which gives the extent 3 to 16 before it is clamped to the image's.
    const double u = (bounds[2 * a] - origin[a]) / spacing[a];
    const double v = (bounds[2 * a + 1] - origin[a]) / spacing[a];
    box.extent[2 * a] =
        std::max(extent[2 * a], static_cast<int>(std::floor(std::min(u, v))) - 1);
    box.extent[2 * a + 1] =
        std::min(extent[2 * a + 1], static_cast<int>(std::ceil(std::max(u, v))) + 1);
    box.origin[a] = origin[a];
    box.spacing[a] = spacing[a];
  }
  return box;
}

// The closed surface where `field` crosses zero, as the extraction traces
// it (in the image's grid coordinates).
vtkSmartPointer<vtkPolyData> Extract(Box_Field& field) {
  auto values = vtkSmartPointer<vtkFloatArray>::New();
  // With save set, VTK borrows the vector's memory and never frees it. The field must therefore
  // stay alive and unresized until Update has run.
  values->SetArray(field.values.data(), field.box.Count(), /*save=*/1);
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->SetExtent(field.box.extent.data());
  image->SetOrigin(field.box.origin.data());
  image->SetSpacing(field.box.spacing.data());
  image->GetPointData()->SetScalars(values);
  auto extraction = vtkSmartPointer<IsoSurface>::New();
  extraction->SetInputData(image);
  extraction->SetValue(0.0);
  extraction->SetClosed(true);
  extraction->Update();
  vtkSmartPointer<vtkPolyData> surface = extraction->GetOutput();
  return surface;
}

double Volume(const Mesh& mesh) {
  // The volume is summed about the middle of the bounds, which keeps the terms small and limits
  // rounding for a model far from the origin.
  const std::array<float, 6> b = Point_Bounds(mesh);
  return Signed_Volume(mesh, {(double{b[0]} + b[1]) / 2, (double{b[2]} + b[3]) / 2,
                              (double{b[4]} + b[5]) / 2});
}

}  // namespace

Print_Result Prepare_For_Print(vtkImageData* image, const IsoSurface& extraction,
                               vtkPolyData* extracted, const Print_Options& options,
                               const Print_Hooks& hooks) {
  Print_Result result;
  result.surface = extracted;
  const auto cancelled = [&] {
    result.status = Print_Result::Status::kCancelled;
    return result;
  };
  Box_Field field;
  field.box = Box_Of(image, extracted);
  field.values.resize(static_cast<size_t>(field.box.Count()));
  if (!extraction.Closed_Field(image, field.box.extent.data(), field.values.data())) {
    result.status = Print_Result::Status::kRefused;
    result.message = "the image's voxels are not one plain block of values";
    return result;
  }
  if (!hooks.go_on(0.1)) return cancelled();

  if (options.fill_cavities) {
    // Measured on the placed model, so the difference below is in the model's cubic millimetres,
    // not the grid's.
    const double before = Volume(hooks.place_surface(extracted));
    result.cavities_filled = Fill_Enclosed(field, kFilled);
    if (result.cavities_filled > 0) {
      result.surface = Extract(field);
      result.volume_filled_mm3 = Volume(hooks.place_surface(result.surface)) - before;
    }
    if (!hooks.go_on(0.3)) return cancelled();
  }

  if (options.hollow_mm > 0) {
    // Depths are measured to this surface, so it has to match the field as it stands now, after
    // any filling.
    const Mesh outer = hooks.place_surface(result.surface);
    const Grid_Stretch stretch = Measure_Stretch(field.box, hooks.place_points);
    // Must run before Hollow_Field, which turns the voxels of the hollows negative, so they would
    // no longer count as part of their solid.
    const Voxel_Regions solids =
        options.drain_holes > 0 ? Find_Solid_Regions(field) : Voxel_Regions();
    const Wall_Band band =
        Hollow_Field(field, options.hollow_mm, outer, hooks.place_points, stretch);
    // Band voxels were all inside before, so a negative value now marks a cavity. An empty band
    // leaves the flag false.
    for (int64_t v : band.voxels) result.hollowed = result.hollowed || field.values[v] < 0;
    if (!hooks.go_on(0.7)) return cancelled();
    if (result.hollowed && options.drain_holes > 0) {
      Drain_Request request;
      request.count = options.drain_holes;
      request.diameter_mm = options.drain_diameter_mm;
      request.wall_mm = options.hollow_mm;
      request.keep_largest = options.keep_largest;
      request.min_volume_mm3 = options.min_volume_mm3;
      const Drain_Holes holes = Cut_Drain_Holes(field, band, solids, outer, request, stretch);
      if (!holes.refused.empty()) {
        result.status = Print_Result::Status::kRefused;
        result.message = holes.refused;
        return result;
      }
      result.drain_holes = holes.at;
      // A 3 mm hole on a grid whose longest placed edge is 0.5 mm gives 1.5 + 0.5 = 2 mm.
      result.drain_hole_reach_mm = options.drain_diameter_mm / 2 + stretch.longest_edge;
      result.solid_hollows = holes.solid_hollows;
    }
    // One extraction picks up the outer surface, the hollows and the holes together, so it has to
    // follow the cutting.
    if (result.hollowed) result.surface = Extract(field);
  }
  if (!hooks.go_on(1.0)) return cancelled();
  return result;
}

int64_t Count_Cavities(const Mesh& mesh) {
  return Count_Cavities(Find_Solids(mesh, Build_Topology(mesh)));
}

}  // namespace orvex
