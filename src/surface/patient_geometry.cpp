#include "surface/patient_geometry.h"

#include <vtkArrayDispatch.h>
#include <vtkDICOMCTRectifier.h>
#include <vtkDICOMDictHash.h>
#include <vtkDICOMMetaData.h>
#include <vtkDICOMReader.h>
#include <vtkDataArrayRange.h>
#include <vtkImageData.h>
#include <vtkIntArray.h>
#include <vtkMatrix4x4.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSMPTools.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/platform.h"

namespace orvex {
namespace {

using Vector = std::array<double, 3>;

// Within these a series counts as untilted and evenly spaced, and its model is
// the grid's: they stay clear of the rounding of positions in real files and
// far below what shows in a model (0.01 degrees shears a 500 mm volume by
// 0.09 mm).
constexpr double kTiltToleranceDegrees = 0.01;
constexpr double kSpacingTolerance = 0.01;  // share of the slice spacing

double Dot(const Vector& a, const Vector& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vector Cross(const Vector& a, const Vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

Vector Scaled(const Vector& a, double s) {
  return {a[0] * s, a[1] * s, a[2] * s};
}

Vector Minus(const Vector& a, const Vector& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// The zero vector stays zero, and the caller gives up on it.
Vector Unit(const Vector& a) {
  const double length = std::sqrt(Dot(a, a));
  return length > 0.0 ? Scaled(a, 1.0 / length) : Vector{0.0, 0.0, 0.0};
}

Vector Column(vtkMatrix4x4* m, int column) {
  return {m->GetElement(0, column), m->GetElement(1, column),
          m->GetElement(2, column)};
}

// F^T M3: grid offsets to true offsets, in the orientation of the frame F of
// the rows and the slice step (see the header). False for a degenerate matrix.
bool Unsheared_Shape(vtkMatrix4x4* m, double shape[3][3]) {
  const Vector columns[3] = {Column(m, 0), Column(m, 1), Column(m, 2)};
  const Vector rows = Unit(columns[0]);
  const Vector step =
      Unit(Minus(columns[2], Scaled(rows, Dot(columns[2], rows))));
  if (Dot(rows, rows) == 0.0 || Dot(step, step) == 0.0) return false;
  Vector middle = Cross(step, rows);
  if (Dot(middle, columns[1]) < 0.0) middle = Scaled(middle, -1.0);
  const Vector frame[3] = {rows, middle, step};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) shape[i][j] = Dot(frame[i], columns[j]);
  }
  return true;
}

// Each slice's place along the grid's slice axis, from its own position:
// n.P(g) = n.M3 g + n.t grows with g_z alone, n the normal of the image plane.
// Empty when a slice has no position, when slices do not map one to one onto
// files, or when the positions do not run the way the grid does.
std::vector<double> True_Slice_Z(vtkDICOMReader& reader, vtkImageData* image) {
  const int* extent = image->GetExtent();
  const vtkIdType slices = extent[5] - extent[4] + 1;
  vtkIntArray* files = reader.GetFileIndexArray();
  vtkIntArray* frames = reader.GetFrameIndexArray();
  vtkDICOMMetaData* meta = reader.GetMetaData();
  vtkMatrix4x4* m = reader.GetPatientMatrix();
  if (slices < 2 || files == nullptr || frames == nullptr || meta == nullptr ||
      m == nullptr || files->GetNumberOfTuples() != slices ||
      frames->GetNumberOfTuples() != slices) {
    return {};
  }
  const Vector normal = Unit(Cross(Column(m, 0), Column(m, 1)));
  const double along = Dot(normal, Column(m, 2));
  const double spacing = image->GetSpacing()[2];
  if (along == 0.0 || spacing == 0.0) return {};
  const double base = Dot(normal, Column(m, 3));

  std::vector<double> z(static_cast<size_t>(slices));
  for (vtkIdType k = 0; k < slices; ++k) {
    const vtkDICOMValue& position = meta->Get(
        static_cast<int>(files->GetComponent(k, 0)),
        static_cast<int>(frames->GetComponent(k, 0)), DC::ImagePositionPatient);
    if (position.GetNumberOfValues() != 3) return {};
    const Vector p = {position.GetDouble(0), position.GetDouble(1),
                      position.GetDouble(2)};
    z[k] = (Dot(normal, p) - base) / along;
    if (k > 0 && (z[k] - z[k - 1]) * spacing <= 0.0) return {};
  }
  return z;
}

bool Off_The_Grid(const std::vector<double>& z, vtkImageData* image) {
  const double origin = image->GetOrigin()[2];
  const double spacing = image->GetSpacing()[2];
  const int first = image->GetExtent()[4];
  for (size_t k = 0; k < z.size(); ++k) {
    const double grid = origin + (first + static_cast<double>(k)) * spacing;
    if (std::fabs(z[k] - grid) > kSpacingTolerance * std::fabs(spacing)) {
      return true;
    }
  }
  return false;
}

// Where one surface point of the grid goes (see the header).
struct Placement {
  bool tilt = false;
  double shape[3][3] = {};
  std::vector<double> slice_z;  // true slice places; empty: spacing kept
  double first_z = 0.0;         // grid z of the first slice
  double spacing = 1.0;         // the grid's slice spacing
  Vector centre{};              // of the image volume, which stays put
  Vector true_centre{};         // of the true volume, moved onto `centre`
  vtkMatrix4x4* patient = nullptr;  // set: P = M g' instead of the above

  Vector operator()(Vector g) const {
    if (!slice_z.empty()) {
      const double f = (g[2] - first_z) / spacing;
      const auto last_gap = static_cast<long>(slice_z.size()) - 2;
      const long k = std::clamp(static_cast<long>(std::floor(f)), 0L, last_gap);
      g[2] = slice_z[k] + (f - k) * (slice_z[k + 1] - slice_z[k]);
    }
    if (patient != nullptr) {
      Vector p;
      for (int a = 0; a < 3; ++a) {
        p[a] = patient->GetElement(a, 0) * g[0] + patient->GetElement(a, 1) * g[1] +
               patient->GetElement(a, 2) * g[2] + patient->GetElement(a, 3);
      }
      return p;
    }
    Vector d = Minus(g, true_centre);
    if (tilt) {
      const Vector offset = d;
      for (int a = 0; a < 3; ++a) {
        d[a] = shape[a][0] * offset[0] + shape[a][1] * offset[1] +
               shape[a][2] * offset[2];
      }
    }
    return {centre[0] + d[0], centre[1] + d[1], centre[2] + d[2]};
  }
};

// Typed access to the point arrays; a surface may hold millions of points.
struct Move_Points {
  template <typename From, typename To>
  void operator()(From* from, To* to, const Placement& place) const {
    const auto source = vtk::DataArrayTupleRange<3>(from);
    auto target = vtk::DataArrayTupleRange<3>(to);
    using Value = vtk::GetAPIType<To>;
    // Each point on its own: the same result on any number of threads.
    vtkSMPTools::For(0, source.size(), [&](vtkIdType first, vtkIdType last) {
      for (vtkIdType i = first; i < last; ++i) {
        const Vector p = place({static_cast<double>(source[i][0]),
                                static_cast<double>(source[i][1]),
                                static_cast<double>(source[i][2])});
        for (int a = 0; a < 3; ++a) target[i][a] = static_cast<Value>(p[a]);
      }
    });
  }
};

// A left-handed stack reads as a tilt near 180 degrees.
bool Tilted(vtkMatrix4x4* m) {
  const double tilt = vtkDICOMCTRectifier::GetGantryDetectorTilt(m);
  return std::min(tilt, 180.0 - tilt) > kTiltToleranceDegrees;
}

// Sets the true slice places of `place` when a slice lies off the even grid;
// true then.
bool Find_Slice_Places(vtkDICOMReader& reader, vtkImageData* image,
                       Placement& place) {
  place.slice_z = True_Slice_Z(reader, image);
  const bool uneven = !place.slice_z.empty() && Off_The_Grid(place.slice_z, image);
  if (!uneven) place.slice_z.clear();
  place.first_z =
      image->GetOrigin()[2] + image->GetExtent()[4] * image->GetSpacing()[2];
  place.spacing = image->GetSpacing()[2];
  return uneven;
}

// Gives `surface` new points: each of `points` placed.
void Move_All_Points(vtkPolyData* surface, vtkPoints* points,
                     const Placement& place) {
  auto moved = vtkSmartPointer<vtkPoints>::New();
  moved->SetDataType(points->GetDataType());
  const vtkIdType count = points->GetNumberOfPoints();
  const std::size_t bytes = static_cast<std::size_t>(count) * 3 *
                            static_cast<std::size_t>(points->GetData()->GetDataTypeSize());
  // A large surface's points in memory for huge pages, whose first touch
  // costs the kernel far less than small pages'.
  void* memory = bytes >= (std::size_t{2} << 20) ? platform::Allocate_Large(bytes) : nullptr;
  if (memory != nullptr) {
    moved->GetData()->SetNumberOfComponents(3);
    moved->GetData()->SetVoidArray(memory, 3 * count, 0, vtkAbstractArray::VTK_DATA_ARRAY_FREE);
  } else {
    moved->SetNumberOfPoints(count);
  }
  using Reals = vtkArrayDispatch::Dispatch2ByValueType<vtkArrayDispatch::Reals,
                                                       vtkArrayDispatch::Reals>;
  Move_Points move;
  if (!Reals::Execute(points->GetData(), moved->GetData(), move, place)) {
    move(points->GetData(), moved->GetData(), place);
  }
  surface->SetPoints(moved);
  surface->GetPointData()->SetNormals(nullptr);
}

}  // namespace

const char* Correction_Line(const Geometry_Correction& correction) {
  // Indexed by tilt + 2 * spacing.
  static const char* const kLines[] = {
      nullptr,
      "Geometry corrected: gantry tilt",
      "Geometry corrected: uneven slice spacing",
      "Geometry corrected: gantry tilt, uneven slice spacing",
  };
  return kLines[(correction.tilt ? 1 : 0) + (correction.spacing ? 2 : 0)];
}

Geometry_Correction Place_In_Patient_Geometry(vtkDICOMReader& reader,
                                              vtkPolyData* surface) {
  Geometry_Correction correction;
  vtkImageData* image = reader.GetOutput();
  vtkMatrix4x4* m = reader.GetPatientMatrix();
  if (image == nullptr || m == nullptr) return correction;

  Placement place;
  correction.tilt = Tilted(m) && Unsheared_Shape(m, place.shape);
  correction.spacing = Find_Slice_Places(reader, image, place);
  vtkPoints* points = surface != nullptr ? surface->GetPoints() : nullptr;
  if (!correction.Any() || points == nullptr) return correction;

  place.tilt = correction.tilt;
  image->GetCenter(place.centre.data());
  place.true_centre = place.centre;
  if (correction.spacing) {
    place.true_centre[2] = 0.5 * (place.slice_z.front() + place.slice_z.back());
  }
  Move_All_Points(surface, points, place);
  return correction;
}

Geometry_Correction Place_In_Patient_Frame(vtkDICOMReader& reader,
                                           vtkPolyData* surface) {
  Geometry_Correction correction;
  vtkImageData* image = reader.GetOutput();
  vtkMatrix4x4* m = reader.GetPatientMatrix();
  vtkPoints* points = surface != nullptr ? surface->GetPoints() : nullptr;
  if (image == nullptr || m == nullptr || points == nullptr) return correction;

  Placement place;
  place.patient = m;
  correction.tilt = Tilted(m);
  correction.spacing = Find_Slice_Places(reader, image, place);
  Move_All_Points(surface, points, place);
  return correction;
}

}  // namespace orvex
