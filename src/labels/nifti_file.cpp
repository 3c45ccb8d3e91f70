#include "labels/nifti_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <nifti2_io.h>
#include <znzlib.h>
#include <vtkPointData.h>
#include <vtkSMPTools.h>

#include "labels/label_table.h"

namespace orvex {
namespace {

struct Free_Image {
  void operator()(nifti_image* image) const { nifti_image_free(image); }
};
using Image_Pointer = std::unique_ptr<nifti_image, Free_Image>;

bool Ends_With(const std::string& text, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i]) {
      return false;
    }
  }
  return true;
}

// The voxel types read, with their VTK scalar type and whether they hold
// whole numbers.
struct Type_Row {
  int nifti;
  int vtk;
  bool integral;
};
constexpr Type_Row kTypes[] = {
    {NIFTI_TYPE_UINT8, VTK_UNSIGNED_CHAR, true},
    {NIFTI_TYPE_INT8, VTK_SIGNED_CHAR, true},
    {NIFTI_TYPE_UINT16, VTK_UNSIGNED_SHORT, true},
    {NIFTI_TYPE_INT16, VTK_SHORT, true},
    {NIFTI_TYPE_UINT32, VTK_UNSIGNED_INT, true},
    {NIFTI_TYPE_INT32, VTK_INT, true},
    {NIFTI_TYPE_UINT64, VTK_UNSIGNED_LONG_LONG, true},
    {NIFTI_TYPE_INT64, VTK_LONG_LONG, true},
    {NIFTI_TYPE_FLOAT32, VTK_FLOAT, false},
    {NIFTI_TYPE_FLOAT64, VTK_DOUBLE, false},
};

// Calls `visit(index, value)` on each voxel, its value as a double; stops
// when it returns false.
template <typename Visit>
void Visit_Voxels(const nifti_image& image, int64_t count, Visit&& visit) {
  const auto run = [&](auto* voxels) {
    for (int64_t i = 0; i < count; ++i) {
      if (!visit(i, static_cast<double>(voxels[i]))) return;
    }
  };
  switch (image.datatype) {
    case NIFTI_TYPE_UINT8: run(static_cast<const uint8_t*>(image.data)); break;
    case NIFTI_TYPE_INT8: run(static_cast<const int8_t*>(image.data)); break;
    case NIFTI_TYPE_UINT16: run(static_cast<const uint16_t*>(image.data)); break;
    case NIFTI_TYPE_INT16: run(static_cast<const int16_t*>(image.data)); break;
    case NIFTI_TYPE_UINT32: run(static_cast<const uint32_t*>(image.data)); break;
    case NIFTI_TYPE_INT32: run(static_cast<const int32_t*>(image.data)); break;
    case NIFTI_TYPE_UINT64: run(static_cast<const uint64_t*>(image.data)); break;
    case NIFTI_TYPE_INT64: run(static_cast<const int64_t*>(image.data)); break;
    case NIFTI_TYPE_FLOAT32: run(static_cast<const float*>(image.data)); break;
    case NIFTI_TYPE_FLOAT64: run(static_cast<const double*>(image.data)); break;
    default: break;
  }
}

// Calls `run` with the voxels as a pointer to their integer type; false for
// a type of reals.
template <typename Run>
bool With_Integers(const nifti_image& image, Run&& run) {
  switch (image.datatype) {
    case NIFTI_TYPE_UINT8: run(static_cast<const uint8_t*>(image.data)); return true;
    case NIFTI_TYPE_INT8: run(static_cast<const int8_t*>(image.data)); return true;
    case NIFTI_TYPE_UINT16: run(static_cast<const uint16_t*>(image.data)); return true;
    case NIFTI_TYPE_INT16: run(static_cast<const int16_t*>(image.data)); return true;
    case NIFTI_TYPE_UINT32: run(static_cast<const uint32_t*>(image.data)); return true;
    case NIFTI_TYPE_INT32: run(static_cast<const int32_t*>(image.data)); return true;
    case NIFTI_TYPE_UINT64: run(static_cast<const uint64_t*>(image.data)); return true;
    case NIFTI_TYPE_INT64: run(static_cast<const int64_t*>(image.data)); return true;
    default: return false;
  }
}

constexpr int64_t kVoxelBlock = int64_t{1} << 20;

// For integer voxels stored as they are (a label map's usual form): how
// many voxels hold each value from 0 to 65535, counted on all threads, in
// one pass instead of one per question; false when a value lies outside.
bool Count_Integer_Voxels(const nifti_image& image, int64_t count,
                          std::vector<int64_t>* counts) {
  bool whole = true;
  const bool typed = With_Integers(image, [&](const auto* voxels) {
    // Bytes have 256 values: a block's counts are that many.
    constexpr size_t kValues = sizeof(*voxels) == 1 ? 256 : 65536;
    const int64_t blocks = (count + kVoxelBlock - 1) / kVoxelBlock;
    std::vector<std::vector<int64_t>> parts(static_cast<size_t>(blocks));
    std::vector<char> outside(static_cast<size_t>(blocks), 0);
    vtkSMPTools::For(int64_t{0}, blocks, int64_t{1}, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        std::vector<int64_t>& part = parts[size_t(b)];
        part.assign(kValues, 0);
        for (int64_t i = b * kVoxelBlock; i < std::min(count, (b + 1) * kVoxelBlock); ++i) {
          const auto v = voxels[i];
          if (v < 0 || uint64_t(v) > 65535) {
            outside[size_t(b)] = 1;
            break;
          }
          ++part[size_t(v)];
        }
      }
    });
    counts->assign(65536, 0);
    for (int64_t b = 0; b < blocks; ++b) {
      whole = whole && !outside[size_t(b)];
      for (size_t v = 0; v < kValues; ++v) (*counts)[v] += parts[size_t(b)][v];
    }
  });
  return typed && whole;
}

bool Scaled(const nifti_image& image) {
  return image.scl_slope != 0 && std::isfinite(image.scl_slope) &&
         (image.scl_slope != 1 || image.scl_inter != 0);
}

// The header's frame in LPS; false when it has none or it is degenerate.
bool Frame_Of(const nifti_image& image, std::array<std::array<double, 4>, 4>* frame,
              std::string* why) {
  const nifti_dmat44* m = image.sform_code > 0   ? &image.sto_xyz
                          : image.qform_code > 0 ? &image.qto_xyz
                                                 : nullptr;
  if (m == nullptr) {
    *why = "has no frame (neither sform nor qform is set), so its voxels "
           "cannot be placed in patient coordinates";
    return false;
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      (*frame)[r][c] = m->m[r][c] * (r < 2 ? -1.0 : 1.0);
      if (!std::isfinite((*frame)[r][c])) {
        *why = "has a frame that is not finite";
        return false;
      }
    }
  }
  (*frame)[3] = {0, 0, 0, 1};
  const auto& f = *frame;
  const double det = f[0][0] * (f[1][1] * f[2][2] - f[1][2] * f[2][1]) -
                     f[0][1] * (f[1][0] * f[2][2] - f[1][2] * f[2][0]) +
                     f[0][2] * (f[1][0] * f[2][1] - f[1][1] * f[2][0]);
  double scale = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) scale = std::max(scale, std::abs(f[r][c]));
  }
  if (!(scale > 0) || !(std::abs(det) > 1e-9 * scale * scale * scale)) {
    *why = "has a degenerate frame (its voxel axes do not span a volume)";
    return false;
  }
  return true;
}

// Whether the header's voxel type is one this reader takes and its count of
// dimensions is one NIfTI allows (1 to 7), read before libnifti parses the
// header: for an unknown type libnifti prints a line of its own on standard
// error, which a user should not see besides this reader's one, and the
// NIfTI-2 header's dimension count it takes as it is (a damaged one made
// it write past its arrays, found by fuzzing).
bool Header_Passes(const std::string& path) {
  znzFile file = znzopen(path.c_str(), "rb", Ends_With(path, ".gz") ? 1 : 0);
  if (znz_isnull(file)) return false;
  unsigned char header[540] = {};
  const size_t got = znzread(header, 1, sizeof header, file);
  znzclose(file);
  if (got < 348) return false;
  const auto value_at = [&](size_t at, int bytes, bool swap) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= uint64_t(header[at + size_t(swap ? bytes - 1 - i : i)]) << (8 * i);
    }
    return v;
  };
  // NIfTI-1 keeps its dimensions at byte 40 (16-bit) and its type at 70,
  // NIfTI-2 at 16 (64-bit) and 12; the header's size in its first four
  // bytes tells which, and the byte order.
  for (const bool swap : {false, true}) {
    const uint64_t size = value_at(0, 4, swap);
    if (size != 348 && size != 540) continue;
    if (size == 540 && got < 540) return false;
    const bool two = size == 540;
    const auto dims = int64_t(two ? value_at(16, 8, swap) : uint64_t(int16_t(value_at(40, 2, swap))));
    if (dims < 1 || dims > 7) return false;
    const auto type = int16_t(value_at(two ? 12 : 70, 2, swap));
    for (const Type_Row& row : kTypes) {
      if (row.nifti == type) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

bool Is_Nifti_Path(const std::string& path) {
  return Ends_With(path, ".nii") || Ends_With(path, ".nii.gz");
}

bool Read_Nifti(const std::string& path, const Read_Request& request,
                Input_Volume* out, std::string* error) {
  *out = Input_Volume();
  const auto fail = [&](const std::string& why) {
    *error = path + " " + why;
    return false;
  };
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail("is not a readable file");
  }
  nifti_set_debug_level(0);
  if (!Header_Passes(path)) {
    return fail("is not a readable NIfTI-1 or NIfTI-2 file of integer or real voxels");
  }
  // The header and extensions only: the voxels are read once the header
  // has passed.
  Image_Pointer image(nifti_image_read(path.c_str(), 0));
  if (image == nullptr) return fail("is not a readable NIfTI-1 or NIfTI-2 file");
  const nifti_image& h = *image;
  const Type_Row* type = nullptr;
  for (const Type_Row& row : kTypes) {
    if (row.nifti == h.datatype) type = &row;
  }
  if (type == nullptr) {
    return fail(std::string("holds voxels of type ") + nifti_datatype_string(h.datatype) +
                ", not integers or reals");
  }
  if (h.nx < 1 || h.ny < 1 || h.nz < 1) return fail("has no voxels");
  for (int64_t extra : {h.nt, h.nu, h.nv, h.nw}) {
    if (extra > 1) return fail("holds more than one volume; a model needs one 3-D volume");
  }
  // A damaged header may claim any size: the product must neither overflow
  // nor pass the limit.
  int64_t voxels = 0;
  if (h.nx > std::numeric_limits<int>::max() || h.ny > std::numeric_limits<int>::max() ||
      h.nz > std::numeric_limits<int>::max() || __builtin_mul_overflow(h.nx, h.ny, &voxels) ||
      __builtin_mul_overflow(voxels, h.nz, &voxels) || voxels > request.max_voxels) {
    return fail("claims " + std::to_string(h.nx) + "x" + std::to_string(h.ny) + "x" +
                std::to_string(h.nz) + " voxels, more than can be read");
  }
  if (h.nz < 2) return fail("has one slice: a model needs two or more");
  std::array<std::array<double, 4>, 4> frame;
  std::string why;
  if (!Frame_Of(h, &frame, &why)) return fail(why);
  // An uncompressed file must hold every voxel it claims.
  if (!Ends_With(path, ".gz") &&
      (h.iname_offset < 0 ||
       int64_t(info.st_size) < h.iname_offset + voxels * int64_t(h.nbyper))) {
    return fail("is cut short: its header claims more voxels than the file holds");
  }
  if (nifti_image_load(image.get()) != 0 || image->data == nullptr) {
    return fail("is damaged or cut short: its voxels could not be read");
  }

  // Labels or intensities.
  std::vector<Label_Entry> entries;
  for (int e = 0; e < h.num_ext; ++e) {
    const nifti1_extension& ext = h.ext_list[e];
    if (ext.edata == nullptr || ext.esize <= 8) continue;
    const std::string text(ext.edata, static_cast<size_t>(ext.esize - 8));
    if (text.find("<LabelTable") == std::string::npos) continue;
    for (Label_Entry& entry : Parse_Xml_Label_Table(text)) entries.push_back(std::move(entry));
  }
  const bool declared = h.intent_code == NIFTI_INTENT_LABEL || !entries.empty();
  const bool scaled = Scaled(h);
  bool whole = type->integral || !scaled;
  int64_t distinct = 0;
  std::vector<int64_t> count;  // per value, when counted in this first pass
  if (type->integral && !scaled) {
    whole = Count_Integer_Voxels(h, voxels, &count);
    for (size_t v = 1; v < count.size(); ++v) distinct += count[v] != 0;
    if (!whole) count.clear();
  } else {
    std::vector<uint8_t> seen(65536, 0);
    Visit_Voxels(h, voxels, [&](int64_t, double v) {
      if (scaled) v = v * h.scl_slope + h.scl_inter;
      if (!(v >= 0 && v <= 65535 && v == std::floor(v))) {
        whole = false;
        return false;
      }
      const auto code = static_cast<uint16_t>(v);
      if (code != 0 && !seen[code]) {
        seen[code] = 1;
        if (++distinct > 65535) return false;
      }
      return true;
    });
  }
  out->distinct_values = distinct;
  Label_Volume& volume = out->label_volume;
  volume.dims = {static_cast<int>(h.nx), static_cast<int>(h.ny), static_cast<int>(h.nz)};
  volume.to_patient = frame;
  out->labels = whole && (declared || distinct <= kMaxLabelValues);

  if (!out->labels) {
    // Intensities, for the threshold path.
    auto data = vtkSmartPointer<vtkImageData>::New();
    data->SetDimensions(volume.dims.data());
    data->SetOrigin(0, 0, 0);
    data->SetSpacing(1, 1, 1);
    data->AllocateScalars(scaled ? VTK_DOUBLE : type->vtk, 1);
    void* into = data->GetScalarPointer();
    if (scaled) {
      auto* values = static_cast<double*>(into);
      Visit_Voxels(h, voxels, [&](int64_t i, double v) {
        values[i] = v * h.scl_slope + h.scl_inter;
        return true;
      });
    } else {
      std::copy_n(static_cast<const char*>(h.data), voxels * int64_t(h.nbyper),
                  static_cast<char*>(into));
    }
    out->image = data;
    return true;
  }

  if (!request.label_table.empty()) {
    std::vector<Label_Entry> side_car;
    if (!Read_Text_Label_Table(request.label_table, &side_car, error)) return false;
    // Later entries win: the side-car's over the header's.
    for (Label_Entry& entry : side_car) entries.push_back(std::move(entry));
  }
  std::map<int64_t, const Label_Entry*> by_value;
  for (const Label_Entry& entry : entries) by_value[entry.value] = &entry;

  volume.layers.emplace_back(static_cast<size_t>(voxels));
  Large_Vector<uint16_t>& layer = volume.layers.back();
  if (!count.empty()) {
    // Counted already: the codes copied on all threads.
    With_Integers(h, [&](const auto* values) {
      vtkSMPTools::For(int64_t{0}, voxels, kVoxelBlock, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) layer[size_t(i)] = uint16_t(values[i]);
      });
    });
  } else {
    count.assign(65536, 0);
    Visit_Voxels(h, voxels, [&](int64_t i, double v) {
      if (scaled) v = v * h.scl_slope + h.scl_inter;
      const auto code = static_cast<uint16_t>(v);
      layer[static_cast<size_t>(i)] = code;
      ++count[code];
      return true;
    });
  }
  image.reset();  // the file's copy of the voxels
  for (int value = 1; value < 65536; ++value) {
    if (count[value] == 0) continue;
    Structure s;
    s.value = value;
    s.code = static_cast<uint16_t>(value);
    s.voxels = count[value];
    const auto found = by_value.find(value);
    if (found != by_value.end() && !found->second->name.empty()) {
      s.name = found->second->name;
    } else {
      s.name = "label-" + std::to_string(value);
    }
    if (found != by_value.end() && found->second->has_color) {
      s.color = found->second->color;
      s.has_color = true;
    }
    volume.structures.push_back(std::move(s));
  }
  return true;
}

}  // namespace orvex
