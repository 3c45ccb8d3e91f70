#include "surface/iso_surface.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkFlyingEdges3D.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkInformation.h>
#include <vtkInformationVector.h>
#include <vtkMarchingCubes.h>
#include <vtkMatrix3x3.h>
#include <vtkNew.h>
#include <vtkObjectFactory.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSMPTools.h>
#include <vtkShortArray.h>
#include <vtkSmartPointer.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include "mesh/triangle_cells.h"
#include "platform/platform.h"

namespace orvex {
namespace {

// A typed block that grows by copying into a larger one, in memory meant for
// huge pages. `Take` hands the block to a VTK array, which frees it.
template <typename T>
class Growing_Block {
 public:
  Growing_Block() = default;
  Growing_Block(const Growing_Block&) = delete;
  Growing_Block& operator=(const Growing_Block&) = delete;
  ~Growing_Block() { std::free(data_); }

  // Room for `count` more values; `expected` is a guess of the final size.
  T* Extend(size_t count, size_t expected) {
    if (size_ + count > capacity_) {
      const size_t capacity =
          std::max({size_ + count, expected, capacity_ + capacity_ / 2});
      T* data = static_cast<T*>(platform::Allocate_Large(capacity * sizeof(T)));
      if (data == nullptr) return nullptr;
      if (size_ > 0) std::memcpy(data, data_, size_ * sizeof(T));
      std::free(data_);
      data_ = data;
      capacity_ = capacity;
    }
    T* room = data_ + size_;
    size_ += count;
    return room;
  }
  void Shrink_To(size_t size) { size_ = size; }
  size_t Size() const { return size_; }

  // Hands the values to `array` (an AOS array of T), which frees them.
  template <typename Array>
  void Give_To(Array* array, int components) {
    array->SetNumberOfComponents(components);
    if (data_ == nullptr) {
      array->SetNumberOfTuples(0);
      return;
    }
    array->SetArray(data_, static_cast<vtkIdType>(size_), 0,
                    Array::VTK_DATA_ARRAY_FREE);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

bool Same_Point(const float* xyz, vtkIdType a, vtkIdType b) {
  const float* p = xyz + 3 * a;
  const float* q = xyz + 3 * b;
  return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

// The joined surface: points as floats, triangles as ids of type Id.
template <typename Id>
class Joined_Surface {
 public:
  explicit Joined_Surface(int slabs) : slabs_(slabs) {}

  // Appends one slab's surface. With `drop_repeated`, triangles with a
  // repeated vertex position are left out. With `weld`, the slab's points on
  // the plane z = bottom are the previous slab's points on its top plane
  // (the same cut edges, computed alike, so equal to the bit), and its points
  // on z = top are kept for the next slab. False when the slab is not a
  // float-point triangle surface or memory ran out.
  bool Append(vtkPolyData* slab, bool drop_repeated, bool weld, float bottom,
              float top) {
    ++done_;
    if (slab->GetNumberOfPoints() == 0) {
      shared_.clear();
      return true;
    }
    auto* points = vtkFloatArray::FastDownCast(slab->GetPoints()->GetData());
    if (points == nullptr || slab->GetStrips()->GetNumberOfCells() != 0) {
      return false;
    }
    const vtkIdType count = slab->GetNumberOfPoints();
    const float* xyz = points->GetPointer(0);
    const size_t first = xyz_.Size() / 3;
    if (first + count > static_cast<size_t>(std::numeric_limits<Id>::max())) {
      return false;
    }
    float* room = xyz_.Extend(3 * count, Expected(xyz_.Size() + 3 * count));
    if (room == nullptr) return false;
    if (!weld) {
      std::memcpy(room, xyz, 3 * count * sizeof(float));
      return Visit_Cells(slab->GetPolys(), [&](auto* offsets, auto* connectivity) {
        return Append_Triangles(offsets, connectivity, xyz, drop_repeated,
                                [first](vtkIdType p) { return static_cast<Id>(first + p); });
      });
    }
    std::vector<Id> global(static_cast<size_t>(count));
    std::vector<std::pair<uint64_t, Id>> next;
    Id added = 0;
    for (vtkIdType p = 0; p < count; ++p) {
      const float* q = xyz + 3 * p;
      if (q[2] == bottom) {
        const uint64_t key = Plane_Key(q);
        const auto found = std::lower_bound(
            shared_.begin(), shared_.end(), key,
            [](const std::pair<uint64_t, Id>& entry, uint64_t k) { return entry.first < k; });
        if (found != shared_.end() && found->first == key) {
          global[p] = found->second;
          continue;
        }
      }
      std::memcpy(room + 3 * added, q, 3 * sizeof(float));
      global[p] = static_cast<Id>(first + added);
      ++added;
      if (q[2] == top) next.emplace_back(Plane_Key(q), global[p]);
    }
    xyz_.Shrink_To(3 * (first + added));
    // By key; of points at one place, the first stands for them.
    std::stable_sort(next.begin(), next.end(),
                     [](const std::pair<uint64_t, Id>& a, const std::pair<uint64_t, Id>& b) {
                       return a.first < b.first;
                     });
    shared_ = std::move(next);
    return Visit_Cells(slab->GetPolys(), [&](auto* offsets, auto* connectivity) {
      return Append_Triangles(offsets, connectivity, xyz, drop_repeated,
                              [&global](vtkIdType p) { return global[p]; });
    });
  }

  void Give_To(vtkPolyData* output) {
    const vtkIdType triangles = static_cast<vtkIdType>(ids_.Size() / 3);
    vtkNew<vtkFloatArray> xyz;
    xyz_.Give_To(xyz.Get(), 3);
    vtkNew<vtkPoints> points;
    points->SetData(xyz);

    using Array = std::conditional_t<sizeof(Id) == 8, vtkTypeInt64Array,
                                     vtkTypeInt32Array>;
    vtkNew<Array> connectivity;
    ids_.Give_To(connectivity.Get(), 1);
    vtkNew<Array> offsets;
    offsets->SetNumberOfValues(triangles + 1);
    Id* o = offsets->GetPointer(0);
    for (vtkIdType t = 0; t <= triangles; ++t) o[t] = static_cast<Id>(3 * t);
    vtkNew<vtkCellArray> polys;
    polys->SetData(offsets, connectivity);

    output->SetPoints(points);
    output->SetPolys(polys);
  }

 private:
  // The final size if the slabs still to come are like those so far.
  size_t Expected(size_t size_now) const {
    return size_now / done_ * slabs_ + size_now / 8;
  }

  static uint64_t Plane_Key(const float* q) {
    uint32_t x, y;
    std::memcpy(&x, q, 4);
    std::memcpy(&y, q + 1, 4);
    return uint64_t{x} << 32 | y;
  }

  template <typename Ids, typename Global>
  bool Append_Triangles(Ids* offsets, Ids* connectivity, const float* xyz,
                        bool drop_repeated, Global global) {
    if (!Triangles_Alone(offsets, connectivity)) return false;
    const vtkIdType triangles = offsets->GetNumberOfValues() - 1;
    if (triangles <= 0) return true;
    const auto* in = connectivity->GetPointer(0);
    const size_t start = ids_.Size();
    Id* out = ids_.Extend(3 * triangles, Expected(start + 3 * triangles));
    if (out == nullptr) return false;
    vtkIdType kept = 0;
    for (vtkIdType t = 0; t < triangles; ++t) {
      const vtkIdType a = in[3 * t], b = in[3 * t + 1], c = in[3 * t + 2];
      if (drop_repeated && (Same_Point(xyz, a, b) || Same_Point(xyz, a, c) ||
                            Same_Point(xyz, b, c))) {
        continue;
      }
      out[3 * kept] = global(a);
      out[3 * kept + 1] = global(b);
      out[3 * kept + 2] = global(c);
      ++kept;
    }
    ids_.Shrink_To(start + 3 * kept);
    return true;
  }

  int slabs_;
  int done_ = 0;
  Growing_Block<float> xyz_;
  Growing_Block<Id> ids_;
  // The last slab's points on its top plane, by key (a sorted table: a hash
  // map's node per point cost more than the search).
  std::vector<std::pair<uint64_t, Id>> shared_;
};

// The grids for which flying edges and marching cubes visit the same cubes
// and read the same scalars.
bool Flying_Edges_Covers(vtkImageData* image) {
  int dims[3];
  image->GetDimensions(dims);
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  return scalars != nullptr && scalars->GetNumberOfComponents() == 1 &&
         scalars->HasStandardMemoryLayout() && dims[0] >= 2 && dims[1] >= 2 &&
         dims[2] >= 2 && image->GetDirectionMatrix()->IsIdentity();
}

// Slices k0..k1 of `image` as an image of their own over the same voxels.
vtkSmartPointer<vtkImageData> Slab(vtkImageData* image, int k0, int k1) {
  int extent[6];
  image->GetExtent(extent);
  const vtkIdType slice = vtkIdType{extent[1] - extent[0] + 1} *
                          (extent[3] - extent[2] + 1);
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  auto view = vtkSmartPointer<vtkDataArray>::Take(scalars->NewInstance());
  view->SetNumberOfComponents(1);
  view->SetVoidArray(scalars->GetVoidPointer(slice * (k0 - extent[4])),
                     slice * (k1 - k0 + 1), 1);
  auto slab = vtkSmartPointer<vtkImageData>::New();
  slab->SetOrigin(image->GetOrigin());
  slab->SetSpacing(image->GetSpacing());
  slab->SetExtent(extent[0], extent[1], extent[2], extent[3], k0, k1);
  slab->GetPointData()->SetScalars(view);
  return slab;
}

// What a slab's samples are. Plain: the voxels themselves, traced at
// `value`. Otherwise a field traced at zero (see the class comment).
struct Field {
  bool plain = true;
  bool range = false;
  bool closed = false;
  double value = 0.0, low = 0.0, high = 0.0;
  double lift = 0.5;  // closed: the least distance of an inside sample from 0
  bool whole_voxels = true;  // voxels of an integer type

  // The field at a voxel of value v; the kind fixed at compile time where a
  // loop runs over many voxels of one kind.
  template <bool kRange, bool kClosed>
  double At(double v) const {
    double f = kRange ? std::min(v - low, high - v) : v - value;
    if (kClosed && f >= 0.0 && f < lift) f = lift;
    return f;
  }
  double At(double v) const {
    if (range) return closed ? At<true, true>(v) : At<true, false>(v);
    return closed ? At<false, true>(v) : At<false, false>(v);
  }
};

// The field of a filter's settings for voxels like `scalars`.
Field Make_Field(double value, bool range, double low, double high, bool closed,
                 vtkDataArray* scalars) {
  Field field;
  field.value = value;
  field.range = range;
  field.low = low;
  field.high = high;
  field.closed = closed;
  field.plain = !range && !closed;
  field.whole_voxels = scalars != nullptr && scalars->GetDataType() != VTK_FLOAT &&
                       scalars->GetDataType() != VTK_DOUBLE;
  // Integer voxels: half a unit keeps them off zero.
  field.lift = field.whole_voxels ? 0.5 : double{IsoSurface::kFloatLift};
  return field;
}

// The field over slices k0..k1 of `image`, with one voxel of outside around
// the volume's faces when the field is closed: columns and rows one beyond
// each side, and a slice before the first and after the last. A row's inner
// voxels go through one tight loop of one kind of field; only the padding
// clamps.
//
// A field whose values are all whole or half units is kept as twice its
// values in 16 bits where they fit: flying edges reads half the bytes, and
// its surface is the same to the bit, since an edge's crossing
// (0 - a) / (b - a) is the same quotient for doubled a and b. A slab where a
// value does not fit is made again as floats.

// Whether every field value is a whole or half unit: voxels of a 16-bit or
// smaller integer type (the half-unit lift), and an iso-value or range ends
// in half units.
bool Half_Units(const Field& field, vtkDataArray* voxels) {
  const auto half_unit = [](double v) {
    return std::abs(v) < 16384 && std::floor(2 * v) == 2 * v;
  };
  if (!field.whole_voxels || field.plain || voxels->GetDataTypeSize() > 2) return false;
  return field.range ? half_unit(field.low) && half_unit(field.high) : half_unit(field.value);
}

// A row's field values: floats, or twice the values in 16 bits (`*fits`
// false when one does not fit).
template <typename Out>
struct Field_Row;
template <>
struct Field_Row<float> {
  explicit Field_Row(const Field& f) : field(f) {}
  const Field& field;
  template <bool kRange, bool kClosed, typename Voxel>
  void Fill(const Voxel* row, vtkIdType n, float* to, bool*) const {
    for (vtkIdType i = 0; i < n; ++i) {
      to[i] = static_cast<float>(field.At<kRange, kClosed>(static_cast<double>(row[i])));
    }
  }
  template <typename Voxel>
  void Fill_Outside(const Voxel* row, vtkIdType n, float* to, bool*) const {
    for (vtkIdType i = 0; i < n; ++i) {
      to[i] = static_cast<float>(-std::fabs(field.At(static_cast<double>(row[i]))));
    }
  }
  // Whether the value stored for voxel v is inside (0 or more), and whether
  // any of the `count` voxels at p is.
  template <bool kRange, bool kClosed, typename Voxel>
  bool Inside(Voxel v) const {
    return static_cast<float>(field.At<kRange, kClosed>(static_cast<double>(v))) >= 0.0f;
  }
  template <bool kRange, bool kClosed, int count, typename Voxel>
  bool Any_Inside(const Voxel* p) const {
    bool found = false;
    for (int l = 0; l < count; ++l) found |= Inside<kRange, kClosed>(p[l]);
    return found;
  }
};
template <>
struct Field_Row<int16_t> {
  explicit Field_Row(const Field& f)
      : closed(f.closed),
        range(f.range),
        value2(static_cast<int32_t>(2 * f.value)),
        low2(static_cast<int32_t>(2 * f.low)),
        high2(static_cast<int32_t>(2 * f.high)) {}
  bool closed, range;
  int32_t value2, low2, high2;
  // Field::At in half units, where the lift of half a unit is one.
  template <bool kRange, bool kClosed>
  int32_t At(int32_t v) const {
    int32_t f = kRange ? std::min(2 * v - low2, high2 - 2 * v) : 2 * v - value2;
    if (kClosed && f == 0) f = 1;
    return f;
  }
  int32_t At(int32_t v) const {
    if (range) return closed ? At<true, true>(v) : At<true, false>(v);
    return closed ? At<false, true>(v) : At<false, false>(v);
  }
  template <bool kRange, bool kClosed, typename Voxel>
  void Fill(const Voxel* row, vtkIdType n, int16_t* to, bool* fits) const {
    int32_t low = 0, high = 0;
    for (vtkIdType i = 0; i < n; ++i) {
      const int32_t f = At<kRange, kClosed>(static_cast<int32_t>(row[i]));
      low = std::min(low, f);
      high = std::max(high, f);
      to[i] = static_cast<int16_t>(f);
    }
    if (low < -32767 || high > 32767) *fits = false;
  }
  template <typename Voxel>
  void Fill_Outside(const Voxel* row, vtkIdType n, int16_t* to, bool* fits) const {
    int32_t low = 0;
    for (vtkIdType i = 0; i < n; ++i) {
      const int32_t f = -std::abs(At(static_cast<int32_t>(row[i])));
      low = std::min(low, f);
      to[i] = static_cast<int16_t>(f);
    }
    if (low < -32767) *fits = false;
  }
  template <bool kRange, bool kClosed, typename Voxel>
  bool Inside(Voxel v) const {
    return At<kRange, kClosed>(static_cast<int32_t>(v)) >= 0;
  }
  // The lift leaves the sign alone, so the greatest value unlifted tells:
  // a reduction that compiles to vector code.
  template <bool kRange, bool kClosed, int count, typename Voxel>
  bool Any_Inside(const Voxel* p) const {
    int32_t greatest = std::numeric_limits<int32_t>::min();
    for (int l = 0; l < count; ++l) {
      greatest = std::max(greatest, At<kRange, false>(static_cast<int32_t>(p[l])));
    }
    return greatest >= 0;
  }
};

// The first and last inside voxel of a row (first -1: none), for a field
// kind of `rows`. Blocks of 16 are tested first: most rows of a scan are
// outside from end to end.
template <bool kRange, bool kClosed, typename Voxel, typename Row>
void Inside_Span(const Voxel* row, int n, const Row& rows, int* first, int* last) {
  constexpr int kBlock = 16;
  const auto inside = [&](int at) { return rows.template Inside<kRange, kClosed>(row[at]); };
  const auto any = [&](int at) {
    return rows.template Any_Inside<kRange, kClosed, kBlock>(row + at);
  };
  int i = 0;
  while (i + kBlock <= n && !any(i)) i += kBlock;
  while (i < n && !inside(i)) ++i;
  *first = i < n ? i : -1;
  if (i == n) return;
  int j = n - 1;
  while (j - kBlock + 1 > i && !any(j - kBlock + 1)) j -= kBlock;
  while (!inside(j)) --j;
  *last = j;
}

// The box of the field over slices k0..k1 that flying edges needs: every
// inside voxel (a stored field value of 0 or more) and one voxel beyond on
// each side, within `padded`. Cubes whose corners are all outside give
// nothing, so the box's field gives the same points and triangles, in the
// same order and to the bit, as the whole slab's (air around the body and
// the slices above and below it are most of a CT image). False when no
// voxel is inside.
template <typename Voxel, typename Row>
bool Inside_Box(const Voxel* voxels, const int extent[6], const int padded[6],
                int k0, int k1, const Row& rows, const Field& field, int box[6]) {
  const vtkIdType nx = extent[1] - extent[0] + 1;
  const vtkIdType ny = extent[3] - extent[2] + 1;
  // Per slice: its inside rows' least and greatest j and i.
  struct Span {
    int j0 = std::numeric_limits<int>::max(), j1 = std::numeric_limits<int>::min();
    int i0 = std::numeric_limits<int>::max(), i1 = std::numeric_limits<int>::min();
  };
  std::vector<Span> slices(static_cast<size_t>(k1 - k0 + 1));
  const auto scan = [&](auto range, auto closed) {
    vtkSMPTools::For(k0, k1 + 1, [&](int begin, int end) {
      for (int k = begin; k < end; ++k) {
        Span& span = slices[k - k0];
        const Voxel* plane = voxels + (k - extent[4]) * nx * ny;
        for (int j = extent[2]; j <= extent[3]; ++j) {
          int first = -1, last = -1;
          Inside_Span<decltype(range)::value, decltype(closed)::value>(
              plane + (j - extent[2]) * nx, static_cast<int>(nx), rows, &first, &last);
          if (first < 0) continue;
          span.j0 = std::min(span.j0, j);
          span.j1 = j;
          span.i0 = std::min(span.i0, extent[0] + first);
          span.i1 = std::max(span.i1, extent[0] + last);
        }
      }
    });
  };
  using Yes = std::true_type;
  using No = std::false_type;
  if (field.range) {
    field.closed ? scan(Yes(), Yes()) : scan(Yes(), No());
  } else {
    field.closed ? scan(No(), Yes()) : scan(No(), No());
  }
  Span all;
  int first_k = -1, last_k = -1;
  for (int k = k0; k <= k1; ++k) {
    const Span& span = slices[k - k0];
    if (span.j0 > span.j1) continue;
    if (first_k < 0) first_k = k;
    last_k = k;
    all.j0 = std::min(all.j0, span.j0);
    all.j1 = std::max(all.j1, span.j1);
    all.i0 = std::min(all.i0, span.i0);
    all.i1 = std::max(all.i1, span.i1);
  }
  if (first_k < 0) return false;
  const int low[3] = {all.i0, all.j0, first_k}, high[3] = {all.i1, all.j1, last_k};
  for (int d = 0; d < 3; ++d) {
    box[2 * d] = std::max(low[d] - 1, padded[2 * d]);
    box[2 * d + 1] = std::min(high[d] + 1, padded[2 * d + 1]);
  }
  return true;
}

// The field over `box`, a box within the padded extent (see Field_Slab).
// False when a value did not fit `Out`.
template <typename Voxel, typename Out>
bool Fill_Field(const Voxel* voxels, const int extent[6], const int box[6],
                const Field& field, Out* out) {
  const vtkIdType nx = extent[1] - extent[0] + 1;
  const vtkIdType ny = extent[3] - extent[2] + 1;
  const vtkIdType px = box[1] - box[0] + 1;
  const vtkIdType py = box[3] - box[2] + 1;
  // A row's voxels in the box, and the padding columns beside them.
  const int i0 = std::max(box[0], extent[0]), i1 = std::min(box[1], extent[1]);
  const vtkIdType n = i1 - i0 + 1;
  const int left = i0 - box[0], right = box[1] - i1;
  const Field_Row<Out> rows(field);
  std::atomic<bool> all_fit{true};
  vtkSMPTools::For(box[4], box[5] + 1, [&](int begin, int end) {
    bool fits = true;
    for (int k = begin; k < end; ++k) {
      const int ks = std::clamp(k, extent[4], extent[5]);
      const bool outside_k = ks != k;
      const Voxel* plane = voxels + (ks - extent[4]) * nx * ny + (i0 - extent[0]);
      Out* to = out + (k - box[4]) * px * py;
      for (int j = box[2]; j <= box[3]; ++j, to += px) {
        const int js = std::clamp(j, extent[2], extent[3]);
        const Voxel* row = plane + (js - extent[2]) * nx;
        if (outside_k || js != j) {
          rows.Fill_Outside(row, n, to + left, &fits);
        } else if (field.range) {
          field.closed ? rows.template Fill<true, true>(row, n, to + left, &fits)
                       : rows.template Fill<true, false>(row, n, to + left, &fits);
        } else {
          field.closed ? rows.template Fill<false, true>(row, n, to + left, &fits)
                       : rows.template Fill<false, false>(row, n, to + left, &fits);
        }
        // The padding beside the row: outside, whatever the voxel.
        for (int i = 0; i < left; ++i) to[i] = static_cast<Out>(-std::abs(to[left]));
        for (int i = 0; i < right; ++i) {
          to[left + n + i] = static_cast<Out>(-std::abs(to[left + n - 1]));
        }
      }
    }
    if (!fits) all_fit = false;
  });
  return all_fit;
}

// Slices k0..k1 of `image` as a field image of their own, padded as above
// when closed and cut to the box that holds its surface (see Inside_Box).
// Its values are in `buffer`, which the slab borrows and which grows to
// fit. Null when no voxel is inside (`*empty`), when memory ran out, or
// when a value does not fit `Out` (`*fits` false).
template <typename Out>
vtkSmartPointer<vtkImageData> Field_Slab(vtkImageData* image, int k0, int k1,
                                         const Field& field, Growing_Block<Out>& buffer,
                                         bool* fits, bool* empty) {
  using Array = std::conditional_t<std::is_same_v<Out, float>, vtkFloatArray, vtkShortArray>;
  int extent[6];
  image->GetExtent(extent);
  const int pad = field.closed ? 1 : 0;
  const int padded[6] = {extent[0] - pad, extent[1] + pad,
                         extent[2] - pad, extent[3] + pad,
                         k0 == extent[4] ? k0 - pad : k0,
                         k1 == extent[5] ? k1 + pad : k1};
  vtkDataArray* voxels = image->GetPointData()->GetScalars();
  int box[6];
  *fits = true;
  *empty = false;
  switch (voxels->GetDataType()) {
    vtkTemplateMacro(*empty = !Inside_Box<VTK_TT>(
                         static_cast<const VTK_TT*>(voxels->GetVoidPointer(0)), extent,
                         padded, k0, k1, Field_Row<Out>(field), field, box));
  }
  if (*empty) return nullptr;
  const vtkIdType values = vtkIdType{box[1] - box[0] + 1} * (box[3] - box[2] + 1) *
                           (box[5] - box[4] + 1);
  buffer.Shrink_To(0);
  Out* out = buffer.Extend(static_cast<size_t>(values), static_cast<size_t>(values));
  if (out == nullptr) return nullptr;
  auto scalars = vtkSmartPointer<Array>::New();
  scalars->SetArray(out, values, /*save=*/1);
  auto slab = vtkSmartPointer<vtkImageData>::New();
  slab->SetOrigin(image->GetOrigin());
  slab->SetSpacing(image->GetSpacing());
  slab->SetExtent(box);
  slab->GetPointData()->SetScalars(scalars);
  switch (voxels->GetDataType()) {
    vtkTemplateMacro(*fits = Fill_Field(static_cast<const VTK_TT*>(voxels->GetVoidPointer(0)),
                                        extent, box, field, out));
  }
  return *fits ? slab : nullptr;
}

// `go_on` is told the share of slabs done before each slab; false stops the
// extraction (the output is then empty).
template <typename Id, typename Go_On>
bool Extract_In_Slabs(vtkImageData* image, const Field& field,
                      vtkIdType slab_voxels, vtkPolyData* output, Go_On go_on) {
  int extent[6];
  image->GetExtent(extent);
  const vtkIdType slice = vtkIdType{extent[1] - extent[0] + 1} *
                          (extent[3] - extent[2] + 1);
  const int layers = static_cast<int>(
      std::max<vtkIdType>(1, std::min<vtkIdType>(slab_voxels / slice,
                                                 extent[5] - extent[4])));
  const int slabs = (extent[5] - extent[4] + layers - 1) / layers;
  const double z0 = image->GetOrigin()[2];
  const double dz = image->GetSpacing()[2];
  Joined_Surface<Id> joined(slabs);
  // Each slab's field in turn, in half units where they serve.
  Growing_Block<float> field_values;
  Growing_Block<int16_t> half_units;
  const bool halves = Half_Units(field, image->GetPointData()->GetScalars());
  // Each slab's surface joins the others on a thread of its own while the
  // next slab is extracted: the joining is serial, the extraction uses every
  // core, and slabs still join in order. The join's task holds the slab's
  // surface until it has ended.
  std::future<bool> joining;
  const auto joined_so_far = [&joining] { return !joining.valid() || joining.get(); };
  for (int k0 = extent[4]; k0 < extent[5]; k0 += layers) {
    if (!go_on(double(k0 - extent[4]) / (extent[5] - extent[4]))) return true;
    const int k1 = std::min(k0 + layers, extent[5]);
    const auto edges = vtkSmartPointer<vtkFlyingEdges3D>::New();
    bool empty = false;
    if (field.plain) {
      edges->SetInputData(Slab(image, k0, k1));
      edges->SetValue(0, field.value);
    } else {
      bool fits = false;
      vtkSmartPointer<vtkImageData> slab;
      if (halves) slab = Field_Slab(image, k0, k1, field, half_units, &fits, &empty);
      if (!fits && !empty) slab = Field_Slab(image, k0, k1, field, field_values, &fits, &empty);
      if (slab == nullptr && !empty) return false;
      edges->SetInputData(slab);
      edges->SetValue(0, 0.0);
    }
    // Only the triangles go on: the STL writer makes facet normals from the
    // winding, and nothing reads scalars.
    edges->ComputeNormalsOff();
    edges->ComputeGradientsOff();
    edges->ComputeScalarsOff();
    // A slab with nothing inside joins as an empty surface.
    auto surface = vtkSmartPointer<vtkPolyData>::New();
    if (!empty) {
      edges->Update();
      surface = edges->GetOutput();
    }
    if (!joined_so_far()) return false;
    const float bottom = static_cast<float>(z0 + k0 * dz);
    const float top = static_cast<float>(z0 + k1 * dz);
    joining = std::async(std::launch::async, [&joined, &field, surface, bottom, top] {
      return joined.Append(surface, !field.closed, field.closed, bottom, top);
    });
  }
  if (!joined_so_far()) return false;
  joined.Give_To(output);
  return true;
}

}  // namespace

vtkStandardNewMacro(IsoSurface);

bool IsoSurface::Closed_Field(vtkImageData* image, const int box[6],
                              float* values) const {
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  if (scalars == nullptr || scalars->GetNumberOfComponents() != 1 ||
      !scalars->HasStandardMemoryLayout()) {
    return false;
  }
  const Field field = Make_Field(Value, UseRange, Low, High, /*closed=*/true, scalars);
  const int* extent = image->GetExtent();
  const vtkIdType nx = extent[1] - extent[0] + 1;
  const vtkIdType ny = extent[3] - extent[2] + 1;
  const vtkIdType bx = box[1] - box[0] + 1, by = box[3] - box[2] + 1;
  const auto fill = [&](const auto* voxels) {
    vtkSMPTools::For(box[4], box[5] + 1, [&](int begin, int end) {
      for (int k = begin; k < end; ++k) {
        for (int j = box[2]; j <= box[3]; ++j) {
          const auto* row = voxels + ((k - extent[4]) * ny + (j - extent[2])) * nx +
                            (box[0] - extent[0]);
          float* to = values + ((k - box[4]) * by + (j - box[2])) * bx;
          // As the float field of a slab holds it (see Field_Row<float>).
          for (vtkIdType i = 0; i < bx; ++i) {
            to[i] = static_cast<float>(field.At(static_cast<double>(row[i])));
          }
        }
      }
    });
  };
  switch (scalars->GetDataType()) {
    vtkTemplateMacro(fill(static_cast<const VTK_TT*>(scalars->GetVoidPointer(0))));
    default:
      return false;
  }
  return true;
}

void IsoSurface::SetRange(double low, double high) {
  UseRange = true;
  Low = low;
  High = high;
  Modified();
}

int IsoSurface::FillInputPortInformation(int, vtkInformation* info) {
  info->Set(vtkAlgorithm::INPUT_REQUIRED_DATA_TYPE(), "vtkImageData");
  return 1;
}

int IsoSurface::RequestData(vtkInformation*, vtkInformationVector** inputVector,
                            vtkInformationVector* outputVector) {
  vtkImageData* input = vtkImageData::GetData(inputVector[0]);
  vtkPolyData* output = vtkPolyData::GetData(outputVector);
  // The inner filters get their own shell around the same voxels.
  vtkNew<vtkImageData> image;
  image->ShallowCopy(input);

  const Field field = Make_Field(Value, UseRange, Low, High, Closed,
                                 image->GetPointData()->GetScalars());

  if (Flying_Edges_Covers(image)) {
    // 32-bit ids while every possible point (one per edge, the padding
    // included) fits them.
    const int* e = image->GetExtent();
    const double padded = double(e[1] - e[0] + 3) * (e[3] - e[2] + 3) *
                          (e[5] - e[4] + 3);
    const bool narrow =
        3 * padded < static_cast<double>(std::numeric_limits<vtkTypeInt32>::max());
    const auto go_on = [this](double done) {
      UpdateProgress(done);
      return GetAbortExecute() == 0;
    };
    const bool joined =
        narrow ? Extract_In_Slabs<vtkTypeInt32>(image, field, SlabVoxels, output, go_on)
               : Extract_In_Slabs<vtkTypeInt64>(image, field, SlabVoxels, output, go_on);
    if (GetAbortExecute() != 0) {
      output->Initialize();
      return 1;
    }
    if (joined) return 1;
    output->Initialize();
  }
  // A range or a closed surface needs the field, which only the slab path
  // makes: such an image (no single plain block of scalars) gives no surface.
  if (!field.plain) return 1;
  vtkNew<vtkMarchingCubes> cubes;
  cubes->SetInputData(image);
  cubes->SetValue(0, Value);
  cubes->ComputeNormalsOff();
  cubes->ComputeScalarsOff();
  cubes->Update();
  output->ShallowCopy(cubes->GetOutput());
  return 1;
}

}  // namespace orvex
