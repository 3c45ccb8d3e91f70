/*
 * Paints a stack of ellipsoids over air into a voxel volume and writes it as a DICOM series
 * through VTK's writer. Write_Phantom drives the work: it checks the options and the folder,
 * paints, derives the patient matrix, writes, then renames and drops files. Painting and matrix
 * both take their geometry from Voxel_Position, so the pixels and the headers describe the same
 * place. Paint and Enclosed_Volume walk the same layer list, which keeps the analytic volume in
 * step with the painted values. The shape tables are built once, on first use, and shared from
 * then on.
 */
#include "phantom/phantom.h"

#include <vtkDICOMCTGenerator.h>
#include <vtkDICOMDictHash.h>
#include <vtkDICOMMetaData.h>
#include <vtkDICOMWriter.h>
#include <vtkImageData.h>
#include <vtkIntArray.h>
#include <vtkMatrix4x4.h>
#include <vtkNew.h>
#include <vtkObjectFactory.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace orvex::phantom {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

// Offsets are relative to Volume_Centre(), so moving the centre carries the inserts and markers
// along.
Ellipsoid Sphere(const Point& offset, double radius) {
  const Point c = Volume_Centre();
  return {{c[0] + offset[0], c[1] + offset[1], c[2] + offset[2]},
          {radius, radius, radius}};
}

Ellipsoid Centred(const Point& semi_axes) { return {Volume_Centre(), semi_axes}; }

// Sums the squared offsets scaled by the semi-axes; the surface has q = 1 and counts as outside.
bool Contains(const Ellipsoid& e, const Point& p) {
  double q = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double u = (p[a] - e.centre[a]) / e.semi_axes[a];
    q += u * u;
  }
  return q < 1.0;
}

// Share of the voxel at `p` that counts as inside `e`: a linear ramp across
// the surface, 1/2 on it. The signed distance is first order,
// (r - 1) / |grad r| with r the ellipsoid's radial coordinate, exact for
// spheres and close enough within a ramp of the surface for the others.
double Occupancy(const Ellipsoid& e, const Point& p, double width) {
  for (int a = 0; a < 3; ++a) {  // well clear of the box: outside, cheaply
    // The ramp ends half a width outside the surface, so a box padded by a full width cuts off
    // nothing that it should shade.
    if (std::fabs(p[a] - e.centre[a]) > e.semi_axes[a] + width) return 0.0;
  }
  double q = 0.0;
  double g2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double u = (p[a] - e.centre[a]) / e.semi_axes[a];
    q += u * u;
    g2 += (u / e.semi_axes[a]) * (u / e.semi_axes[a]);
  }
  // Without this return the distance below would be 0/0 at the centre.
  if (g2 == 0.0) return 1.0;  // the centre; every shape is wider than a ramp
  const double r = std::sqrt(q);
  // For a sphere of radius 8 and a point 9 mm from its centre, r = 1.125 and sqrt(g2) = 9/64, so
  // the distance is 0.125 * 1.125 / 0.140625 = 1 mm. With a 5 mm ramp the occupancy is 0.5 - 0.2 =
  // 0.3.
  const double distance = (r - 1.0) * r / std::sqrt(g2);
  return std::clamp(0.5 - distance / width, 0.0, 1.0);
}

// Blends the layers in list order, each moving the value toward its own level by its occupancy, so
// a later layer covers an earlier one where it is fully occupied. On the skin, with noise 0, air
// at -1000 and tissue at 40 meet at -1000 + 1040 * 0.5 = -480.
double Paint(const Point& p, double width, int noise) {
  double value = kAirHU;
  for (const Layer& layer : Layers()) {
    const double level = layer.hu + (layer.noisy ? noise : 0);
    value += (level - value) * Occupancy(layer.shape, p, width);
  }
  return value;
}

// Scrambles the bits with steps that can each be undone, so different inputs never give the same
// result. Unsigned overflow wraps, which the multiplications rely on. Changing a constant changes
// the noise that a given seed produces.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Depends on the seed and the voxel only, not on the order of evaluation.
int Noise(std::uint64_t seed, std::uint64_t voxel) {
  const std::uint64_t h = Mix(Mix(seed + 0x9E3779B97F4A7C15ull) + voxel);
  // The remainder by 31 lies in 0..30 and is shifted to -15..15. The cast comes before the
  // subtraction so that negative results are formed in signed arithmetic.
  return static_cast<int>(h % (2 * kNoiseHU + 1)) - kNoiseHU;
}

bool Carries_Derivation(const Options& options, int slice) {
  switch (options.derivation) {
    case Derivation::None: return false;
    case Derivation::All: return true;
    case Derivation::Listed: return options.derivation_slices.count(slice) > 0;
  }
  return false;
}

// The CT generator fills in everything a CT image needs; this adds the
// per-slice attributes the tests steer.
class Phantom_Generator : public vtkDICOMCTGenerator {
 public:
  static Phantom_Generator* New();
  vtkTypeMacro(Phantom_Generator, vtkDICOMCTGenerator);

  // Keeps the pointer without owning the options: it must be set before the writer runs, and the
  // options must live until writing ends.
  void Set_Options(const Options* options) { options_ = options; }

  bool GenerateInstance(vtkInformation* info) override {
    // The base class must run first, since the loop below adds to the metadata it prepares.
    if (!vtkDICOMCTGenerator::GenerateInstance(info)) return false;
    vtkDICOMMetaData* meta = GetMetaData();
    for (int i = 0; i < meta->GetNumberOfInstances(); ++i) {
      // Looks up the slice that instance i holds, so the derivation list selects by slice index
      // rather than by the order of instances.
      const int slice = static_cast<int>(GetSliceIndexArray()->GetComponent(i, 0));
      meta->SetAttributeValue(i, DC::SeriesNumber, options_->series_number);
      meta->SetAttributeValue(i, DC::GantryDetectorTilt, options_->tilt_degrees);
      if (Carries_Derivation(*options_, slice)) {
        meta->SetAttributeValue(i, DC::DerivationDescription,
                                options_->derivation_text);
      }
    }
    return true;
  }

 protected:
  Phantom_Generator() = default;

 private:
  const Options* options_ = nullptr;
};
vtkStandardNewMacro(Phantom_Generator);

// Voxel (i, j, k) of the image is column i, row j (top row first) of slice k,
// which is how the writer stores it with TopDown row order.
vtkSmartPointer<vtkImageData> Paint_Image(const Options& options) {
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->SetDimensions(options.columns, options.rows, options.slices);
  // Only the spacing is set on the image; its place and orientation in the patient come from
  // Patient_Matrix.
  image->SetSpacing(options.pixel_spacing, options.pixel_spacing,
                    options.slice_spacing);
  image->AllocateScalars(VTK_UNSIGNED_SHORT, 1);
  auto* out = static_cast<unsigned short*>(image->GetScalarPointer());
  const double width = Ramp_Width(options);
  // Counts with i running fastest, as VTK lays out scalars, so one number is both the memory
  // offset and the noise key. Reordering the loops would break both uses.
  std::uint64_t voxel = 0;
  for (int k = 0; k < options.slices; ++k) {
    for (int j = 0; j < options.rows; ++j) {
      for (int i = 0; i < options.columns; ++i, ++voxel) {
        const Point p = Voxel_Position(options, i, j, k);
        const double hu = Paint(p, width, Noise(options.seed, voxel));
        // Subtracting the intercept adds 1024, so air at -1000 is stored as 24 and a marker at
        // 3000 as 4024. The clamp precedes the cast because the unsigned short would otherwise
        // wrap.
        out[voxel] = static_cast<unsigned short>(
            std::clamp(std::lround(hu - kRescaleIntercept), 0L, 65535L));
      }
    }
  }
  return image;
}

// Columns: row direction, column direction, slice step (unit z, the data
// spacing carries its length); translation: the first voxel of slice 0.
vtkSmartPointer<vtkMatrix4x4> Patient_Matrix(const Options& options) {
  const Point first = Voxel_Position(options, 0, 0, 0);
  const Point along_row = Voxel_Position(options, 1, 0, 0);
  const Point along_column = Voxel_Position(options, 0, 1, 0);
  auto matrix = vtkSmartPointer<vtkMatrix4x4>::New();
  for (int a = 0; a < 3; ++a) {
    // Neighbouring voxels lie one pixel spacing apart, so the division leaves a unit direction.
    // With a 30 degree tilt the column direction becomes about (0, 0.866, -0.5), no longer
    // perpendicular to the slice step.
    matrix->SetElement(a, 0, (along_row[a] - first[a]) / options.pixel_spacing);
    matrix->SetElement(a, 1,
                       (along_column[a] - first[a]) / options.pixel_spacing);
    matrix->SetElement(a, 2, a == 2 ? 1.0 : 0.0);
    matrix->SetElement(a, 3, first[a]);
  }
  return matrix;
}

// Accepts anything between prefix and extension, so "slice" also matches "slice_b0000.dcm". The
// length test keeps the two parts from overlapping and the subtraction below from going under
// zero.
bool Holds_Series_Files(const std::string& folder, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= prefix.size() + 4 && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - 4, 4, ".dcm") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

double Ellipsoid::Volume() const {
  return 4.0 / 3.0 * kPi * semi_axes[0] * semi_axes[1] * semi_axes[2];
}

Point Volume_Centre() { return {12.0, -25.0, 40.0}; }

// The three ellipsoids share a centre and nest, with a shell 12 mm thick along each axis.
// Enclosed_Volume depends on this nesting.
Ellipsoid Body() { return Centred({104.0, 116.0, 88.0}); }
Ellipsoid Shell_Outer() { return Centred({68.0, 80.0, 54.0}); }
Ellipsoid Shell_Inner() { return Centred({56.0, 68.0, 42.0}); }

// The spheres must stay inside the cavity and clear of each other, because Enclosed_Volume adds
// each as a separate whole.
const std::vector<Ellipsoid>& Inserts() {
  static const std::vector<Ellipsoid> inserts = {
      Sphere({-22.0, 18.0, 4.0}, 8.0),
      Sphere({24.0, 14.0, -10.0}, 8.0),
      Sphere({2.0, -32.0, 12.0}, 8.0),
  };
  return inserts;
}

// Every marker is off every axis through the centre and at its own distance
// from it (about 89, 99 and 74 mm), so mirroring any axis moves all three.
const std::vector<Marker>& Markers() {
  static const std::vector<Marker> markers = [] {
    const struct {
      const char* name;
      Point offset;
    } rows[] = {
        {"left", {88.0, -10.0, 8.0}},
        {"anterior", {12.0, -98.0, -6.0}},
        {"superior", {-14.0, 8.0, 72.0}},
    };
    std::vector<Marker> out;
    for (const auto& row : rows) {
      // Sphere serves only to turn the offset into a patient position: "left" lands at (100, -35,
      // 48).
      out.push_back({row.name, Sphere(row.offset, 8.0).centre, 8.0, kMarkerHU});
    }
    return out;
  }();
  return markers;
}

// Order carries meaning: the cavity must follow the shell it hollows out, and the inserts must
// follow the cavity or it would paint over them.
const std::vector<Layer>& Layers() {
  static const std::vector<Layer> layers = [] {
    std::vector<Layer> out = {
        {"body", Body(), kTissueHU, true},
        {"shell", Shell_Outer(), kBoneHU, false},
        {"cavity", Shell_Inner(), kTissueHU, true},
    };
    for (const Ellipsoid& insert : Inserts()) {
      out.push_back({"insert", insert, kInsertHU, false});
    }
    for (const Marker& marker : Markers()) {
      const double r = marker.radius;
      out.push_back({"marker " + marker.name, {marker.lps, {r, r, r}},
                     marker.hu, false});
    }
    return out;
  }();
  return layers;
}

double Ramp_Width(const Options& options) {
  return std::max(options.pixel_spacing, options.slice_spacing);
}

Point Voxel_Position(const Options& options, int column, int row, int slice) {
  const double t = options.tilt_degrees * kPi / 180.0;
  const Point along_row = {1.0, 0.0, 0.0};
  const Point along_column = {0.0, std::cos(t), -std::sin(t)};
  // Measures from the middle of the grid: with 64 columns at 4 mm, column 0 lies at -31.5 * 4 =
  // -126 mm. An even count puts the centre between two voxels, an odd count on one.
  const double u = (column - 0.5 * (options.columns - 1)) * options.pixel_spacing;
  const double v = (row - 0.5 * (options.rows - 1)) * options.pixel_spacing;
  const double w = (slice - 0.5 * (options.slices - 1)) * options.slice_spacing;
  const Point c = Volume_Centre();
  Point p;
  for (int a = 0; a < 3; ++a) {
    p[a] = c[a] + u * along_row[a] + v * along_column[a] + (a == 2 ? w : 0.0);
  }
  return p;
}

double Analytic_HU(const Options& options, const Point& lps) {
  return Paint(lps, Ramp_Width(options), 0);
}

// Treats each layer as a closed surface and sums signed volumes, which holds as long as the shapes
// are nested or disjoint.
double Enclosed_Volume(const Options& options, double iso_hu) {
  const std::vector<Layer>& layers = Layers();
  double volume = 0.0;
  for (size_t i = 0; i < layers.size(); ++i) {
    double beneath = kAirHU;
    for (size_t j = 0; j < i; ++j) {
      // The last earlier layer that holds this centre sets the level beneath: tissue for an
      // insert, bone for the cavity.
      if (Contains(layers[j].shape, layers[i].shape.centre)) {
        beneath = layers[j].hu;
      }
    }
    const double level = layers[i].hu;
    // Also skips equal levels, which would make the division below 0/0 or worse.
    if (iso_hu <= std::min(beneath, level) || iso_hu >= std::max(beneath, level)) {
      continue;  // this edge does not cross iso_hu
    }
    // Where the ramp passes iso_hu, measured outward from the surface.
    const double occupancy = (iso_hu - beneath) / (level - beneath);
    // For bone on tissue at iso 330, the occupancy is 290 / 1160 = 0.25, so a 5 mm ramp moves the
    // shell out by 1.25 mm. For the cavity it is 0.75, which shrinks it by 1.25 mm.
    const double shift = (0.5 - occupancy) * Ramp_Width(options);
    Ellipsoid grown = layers[i].shape;
    for (double& s : grown.semi_axes) s += shift;
    // A layer darker than what lies beneath it is a hole, so its volume is subtracted.
    volume += (level > beneath ? 1.0 : -1.0) * grown.Volume();
  }
  return volume;
}

// Four digits are a minimum, so slice 12345 keeps all five. The format must agree with the
// writer's file pattern in Write_Phantom, or the renaming there would not find its files.
std::string File_Name(const Options& options, int slice) {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", slice);
  return options.prefix + number + ".dcm";
}

std::string Check_Options(const Options& o) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  // The set is sorted, so testing its first and last index covers the rest.
  const auto in_range = [&o](const std::set<int>& slices) {
    return slices.empty() ||
           (*slices.begin() >= 0 && *slices.rbegin() < o.slices);
  };
  const struct {
    bool ok;
    const char* why;
  } rules[] = {
      {o.columns >= 1 && o.columns <= 65535, "columns must be 1..65535"},
      {o.rows >= 1 && o.rows <= 65535, "rows must be 1..65535"},
      {o.slices >= 1 && o.slices <= 99999, "slices must be 1..99999"},
      {positive(o.pixel_spacing), "pixel spacing must be positive"},
      {positive(o.slice_spacing), "slice spacing must be positive"},
      {std::isfinite(o.tilt_degrees) && std::fabs(o.tilt_degrees) < 60.0,
       "tilt must be within (-60, 60) degrees"},
      {o.prefix.find('/') == std::string::npos, "prefix must not hold '/'"},
      {o.series_description.size() <= 64,
       "series description must be at most 64 characters"},
      {o.derivation_text.size() <= 1024,
       "derivation text must be at most 1024 characters"},
      {in_range(o.derivation_slices), "derivation slice index out of range"},
      {in_range(o.dropped_slices), "dropped slice index out of range"},
  };
  // The first broken rule in table order is the one reported.
  for (const auto& rule : rules) {
    if (!rule.ok) return rule.why;
  }
  return "";
}

bool Write_Phantom(const Options& options, const std::string& folder,
                   std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (const std::string why = Check_Options(options); !why.empty()) {
    return fail(why);
  }
  std::error_code ec;
  // A folder that already exists is no error, so the code tests `ec` and not the return value.
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder + ": " + ec.message());
  if (Holds_Series_Files(folder, options.prefix)) {
    return fail(folder + " already holds " + options.prefix + "*.dcm files");
  }

  const vtkSmartPointer<vtkImageData> image = Paint_Image(options);
  const vtkSmartPointer<vtkMatrix4x4> matrix = Patient_Matrix(options);
  vtkNew<Phantom_Generator> generator;
  generator->Set_Options(&options);
  vtkNew<vtkDICOMWriter> writer;
  writer->SetGenerator(generator);
  writer->SetInputData(image);
  writer->SetPatientMatrix(matrix);
  writer->SetMemoryRowOrderToTopDown();
  // Keeps files in memory order, so the file numbered k + 1 holds slice k; the renaming below
  // depends on this.
  writer->SetFileSliceOrderToSame();
  writer->SetRescaleSlope(1.0);
  // Only describes the stored values; Paint_Image has already applied the shift with the same
  // constant.
  writer->SetRescaleIntercept(kRescaleIntercept);
  writer->SetImageType("ORIGINAL/PRIMARY/AXIAL");
  writer->SetSeriesDescription(options.series_description.c_str());
  // The writer numbers its files from 1; they are renamed to slice indexes.
  const std::string base = folder + "/";
  writer->SetFilePrefix((base + options.prefix).c_str());
  writer->SetFilePattern("%s%04d.dcm");
  writer->Write();
  if (writer->GetErrorCode() != 0) {
    return fail("the DICOM writer failed in " + folder);
  }

  // Must run upward: 0001 becomes 0000, then 0002 takes the freed name 0001. Running downward
  // would replace files not yet moved.
  for (int k = 0; k < options.slices; ++k) {
    fs::rename(base + File_Name(options, k + 1), base + File_Name(options, k),
               ec);
    if (ec) return fail("cannot name slice file: " + ec.message());
  }
  // Comes after the renaming, when the numbers in the names are slice indexes.
  for (int k : options.dropped_slices) {
    fs::remove(base + File_Name(options, k), ec);
    if (ec) return fail("cannot drop slice file: " + ec.message());
  }
  return true;
}

}  // namespace orvex::phantom
