// The model's frame, and the step that keeps it true for series whose slices
// are tilted or unevenly spaced.
//
// Marching cubes runs on the image grid, so a surface point g is in the
// image's world coordinates (origin + index * spacing). The reader's patient
// matrix M places grid points in the patient, P(g) = M g, in LPS axes and
// millimetres. The model stage centres on the centre c of the image volume
// and turns half a turn about Y and half a turn about Z, which negates y and
// z: model = H (g - c) with H = diag(1, -1, -1).
//
// For an axial series with evenly spaced slices perpendicular to the image
// (rows toward the patient's left, bottom-up rows toward the front, slices
// toward the feet) the 3x3 part of M is H, so the model is P(g) - P(c): the
// patient's LPS axes in millimetres, with the centre of the image volume at
// the origin. Such series pass this step untouched.
//
// Two kinds of series break the grid, and this step moves their surface
// points (before the centring) to where the patient was:
// - Gantry tilt. The slices advance along the table, not along their normal;
//   the reader's M carries the shear in its third column (the true slice
//   step), which the grid alone ignores.
// - Uneven spacing. The reader lays the slices on one even spacing. Each
//   slice's own position, from its ImagePositionPatient, gives its true
//   place along the slice normal. Marching-cubes vertices lie on grid edges,
//   so mapping a vertex's slice coordinate piecewise-linearly onto the true
//   slice positions is exact for the surface the extraction computes.
//
// A moved point becomes c + F^T M (g' - c'), where g' is the point with its
// slice coordinate on the true slice positions, c' the centre of the true
// volume, and F the orthonormal frame of the image rows and the slice step:
// rows first, the step made perpendicular to the rows last, the middle axis
// pointing the way the image columns do. The model stage then yields
// H F^T M (g' - c'). For an axial series, tilted or not (rows toward the
// patient's left, slices stepping along the table toward the feet), F = H, so
// the model is P(g') - P(c'): LPS, millimetres, the centre of the true
// (sheared) volume at the origin. A coronal, sagittal or oblique series keeps the orientation its
// grid gave it, as an untouched one does, but loses the shear and the uneven
// spacing.
#ifndef ORVEX_SURFACE_PATIENT_GEOMETRY_H
#define ORVEX_SURFACE_PATIENT_GEOMETRY_H

class vtkDICOMReader;
class vtkPolyData;

namespace orvex {

// What the placement step corrected.
struct Geometry_Correction {
  bool tilt = false;     // the slice step was not along the slice normal
  bool spacing = false;  // some slice lay off its place on the even grid
  bool Any() const { return tilt || spacing; }
};

// The fixed console and run-log line that announces a correction; null when
// nothing was corrected.
const char* Correction_Line(const Geometry_Correction& correction);

// Moves the points of `surface`, extracted from the reader's loaded image in
// its grid coordinates, so that the model stage's centring and turns give the
// frame described above. Nothing is touched when the series is neither tilted
// nor unevenly spaced. A moved surface gets a new points object (a shallow
// copy of an extraction's output does not move the original) and loses its
// point normals, which no longer fit.
Geometry_Correction Place_In_Patient_Geometry(vtkDICOMReader& reader,
                                              vtkPolyData* surface);

// The patient frame, which conversions may ask for instead: every point of
// `surface` (extracted in the reader's grid coordinates) goes to P = M g',
// where g' is the point with its slice coordinate on the true slice
// positions (as above) and M the reader's patient matrix, which carries the
// tilt. The result is DICOM patient coordinates (LPS for every orientation,
// millimetres), not moved, as other exports of the same scan have them.
// Returns what was corrected on the way; the points always get a new points
// object.
Geometry_Correction Place_In_Patient_Frame(vtkDICOMReader& reader,
                                           vtkPolyData* surface);

}  // namespace orvex

#endif  // ORVEX_SURFACE_PATIENT_GEOMETRY_H
