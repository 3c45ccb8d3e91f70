// A synthetic CT series with known geometry, for tests and the benchmark.
//
// Coordinates are DICOM patient coordinates (LPS) in millimetres: +x toward
// the patient's left, +y posterior, +z superior. The phantom is a head-like
// stack of ellipsoids around a fixed centre: air, a soft-tissue body, a bony
// closed shell with a soft-tissue cavity, dense inserts in the cavity, and
// three dense markers between the shell and the skin.
//
// The series is axial, one file per slice, stored as unsigned 16-bit values
// with RescaleSlope 1 and RescaleIntercept -1024 (stored = HU + 1024). Slice
// index k (0-based) is the k-th slice from the feet up and is written to
// `<prefix>%04d.dcm` with k as the number.
#ifndef ORVEX_APPS_PHANTOM_H
#define ORVEX_APPS_PHANTOM_H

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orvex::phantom {

using Point = std::array<double, 3>;

// Levels in Hounsfield units. Only soft tissue carries noise, so air and the
// dense parts read back exactly.
inline constexpr double kAirHU = -1000.0;
inline constexpr double kTissueHU = 40.0;
inline constexpr double kBoneHU = 1200.0;
inline constexpr double kInsertHU = 2800.0;
inline constexpr double kMarkerHU = 3000.0;
inline constexpr int kNoiseHU = 15;  // tissue noise lies in [-15, +15]
inline constexpr double kRescaleIntercept = -1024.0;

struct Ellipsoid {
  Point centre;     // LPS, mm
  Point semi_axes;  // along x, y, z, mm
  double Volume() const;
};

struct Marker {
  std::string name;  // "left", "anterior", "superior"
  Point lps;         // centre, mm
  double radius;     // mm
  double hu;
};

// One step of painting: inside `shape` the value becomes `hu` (plus noise when
// `noisy`), blended with what lies beneath over the edge ramp.
struct Layer {
  std::string name;
  Ellipsoid shape;
  double hu;
  bool noisy;
};

enum class Derivation { None, All, Listed };

struct Options {
  int columns = 64;
  int rows = 64;
  int slices = 40;
  double pixel_spacing = 4.0;  // mm, rows and columns alike
  double slice_spacing = 5.0;  // mm, along the table (z)
  std::uint64_t seed = 1;      // tissue noise
  std::string prefix = "slice";
  int series_number = 1;
  std::string series_description = "Orvex phantom";
  // Which slices carry Derivation Description (0008,2111), and its value
  // (may be empty: the attribute is then present with no value).
  Derivation derivation = Derivation::None;
  std::set<int> derivation_slices;  // slice indexes, for Derivation::Listed
  std::string derivation_text = "Lossy compression";
  // Gantry tilt: the slices still advance along z, the image plane is turned
  // about the left-right axis (see Voxel_Position).
  double tilt_degrees = 0.0;
  // Slices whose files are not left in the folder, giving uneven gaps.
  std::set<int> dropped_slices;
};

// The centre of the voxel grid, in LPS: the centre of the image's bounding
// box mapped through vtkDICOMReader's patient matrix, for a series with all
// slices present. It is deliberately not the origin.
Point Volume_Centre();

Ellipsoid Body();
Ellipsoid Shell_Outer();
Ellipsoid Shell_Inner();
const std::vector<Ellipsoid>& Inserts();  // spheres in the shell's cavity
const std::vector<Marker>& Markers();
// Everything above in painting order: body, shell, cavity, inserts, markers.
const std::vector<Layer>& Layers();

// Full width (mm) of the linear ramp across every edge: one voxel step, the
// larger of the two spacings.
double Ramp_Width(const Options& options);

// True LPS position of a voxel; column and row count as in the file (row 0 is
// the top row of the image).
//   position = first + column*ps*R + row*ps*C + slice*ss*(0,0,1)
// with R = (1,0,0) and C = (0, cos t, -sin t) for tilt t, `first` chosen so
// the grid is centred on Volume_Centre(). The files carry R and C as
// ImageOrientationPatient and the slice positions as ImagePositionPatient.
Point Voxel_Position(const Options& options, int column, int row, int slice);

// The phantom's value at `lps` without noise, for the ramp of `options`.
double Analytic_HU(const Options& options, const Point& lps);

// Analytic volume (mm^3) of the region whose value exceeds `iso_hu`, i.e. what
// an iso-surface at `iso_hu` encloses. Edges where `iso_hu` is not the
// midpoint of the two levels move by the ramp: that shift is included (exact
// for spheres, first order for the ellipsoids). Marching cubes on the written
// series meets this within a fraction of a percent at midpoints; away from
// them the clamped ramp pulls the sampled surface a little further (about a
// tenth of a voxel), so compare there on fine grids only.
double Enclosed_Volume(const Options& options, double iso_hu);

std::string File_Name(const Options& options, int slice);

// Empty when the options describe a series that can be written; otherwise
// what is wrong with them.
std::string Check_Options(const Options& options);

// Writes the series into `folder`, creating it when needed. Refuses a folder
// that already holds `<prefix>*.dcm` files, so two series never mix. On
// failure returns false and says why in `*error` (when given).
bool Write_Phantom(const Options& options, const std::string& folder,
                   std::string* error);

}  // namespace orvex::phantom

#endif  // ORVEX_APPS_PHANTOM_H
