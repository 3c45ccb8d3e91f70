/*
 * Turns a DICOM segmentation into either a voxel grid of label layers or a plain list of
 * structures with voxel counts. Both readers load the file and have Read_Layout check the header
 * and gather sizes, segments, frame positions and a pixel pointer in one Seg_Layout. From there
 * the path splits by kind: a label map goes through Visit_Labels, binary and fractional frames go
 * through Frame_Masks and Visit_Frame. The pixels are never copied out of the data set, so the
 * Dicom_File has to outlive each pass over them. A failure returns false with its reason in
 * `*error`, and `*out` is assigned only once nothing can be refused any more.
 */
#include "labels/dicom_seg.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <set>
#include <utility>

#include <dcmtk/dcmdata/dcxfer.h>

#include "intake/intake.h"
#include "labels/internal/cielab.h"
#include "labels/internal/dicom_file.h"
#include "labels/internal/layer_packing.h"
#include "labels/internal/plane_stack.h"

namespace orvex {
namespace {

using labels::Dicom_File;

enum class Seg_Kind { kBinary, kFractional, kLabelmap };

struct Kind_Row {
  const char* name;  // Segmentation Type
  Seg_Kind kind;
  int bits[2];  // the Bits Allocated it may have (a second of 0: one only)
};
constexpr Kind_Row kKinds[] = {
    {"BINARY", Seg_Kind::kBinary, {1, 0}},
    {"FRACTIONAL", Seg_Kind::kFractional, {8, 0}},
    {"LABELMAP", Seg_Kind::kLabelmap, {8, 16}},
};

// A grid this large would not fit the memory of the machines the tool runs
// on (4 GiB per layer); a damaged header asks for it more often than a scan.
constexpr int64_t kMaxVoxels = int64_t{1} << 31;
// Two frames' orientations (direction cosines) or pixel spacings (as a share)
// differing by more than this are different.
constexpr double kSameOrientation = 1e-4;
// Taken relative to frame 1's spacing: at 0.5 the others may differ by up to 0.00005.
constexpr double kSameSpacing = 1e-4;

// What the frames are and where they lie, read from the header; the pixel
// data stays in the file object.
struct Seg_Layout {
  Seg_Kind kind = Seg_Kind::kBinary;
  // `bits` is Bits Allocated: 1, 8 or 16 once the header has been accepted.
  int rows = 0, columns = 0, frames = 0, bits = 0;
  // Stays 0 unless the kind is fractional.
  int max_fraction = 0;
  // In the order of the Segment Sequence; voxel counts, layers and codes are not filled in here.
  std::vector<Structure> structures;
  std::vector<int> frame_segment;  // index into structures; -1 in a label map
  // One entry per frame, in file order; times frame_pixels it gives the frame's first voxel in the
  // grid.
  std::vector<int> frame_plane;
  labels::Affine to_patient{};
  int planes = 0;
  // Borrowed from the pixel data element, which the Dicom_File owns.
  const uint8_t* pixels = nullptr;
  int64_t frame_pixels = 0;  // rows * columns

  // Cannot overflow: rows and columns of at most 65535 keep frame_pixels below 2^32, and planes is
  // an int.
  int64_t Voxels() const { return frame_pixels * planes; }
};

// Messages count frames from 1, the loops from 0: index 0 gives "frame 1".
std::string Frame_Name(std::size_t frame) {
  return "frame " + std::to_string(frame + 1);
}

// The item of functional group `tag` for a frame: its own, else the shared
// one.
DcmItem* Group(DcmItem* frame, DcmItem* shared, const DcmTagKey& tag) {
  // The choice is made for the whole group, not per attribute: when the frame has its own item, a
  // value missing there is not looked up in the shared one. `frame` is null for a single frame
  // without per-frame groups.
  if (frame != nullptr) {
    if (DcmItem* item = labels::First_Item(*frame, tag)) return item;
  }
  return shared != nullptr ? labels::First_Item(*shared, tag) : nullptr;
}

// Fills structures and, in `index_of`, the way from a Segment Number to its position there, which
// Place_Frames uses to resolve the frames' references.
bool Read_Segments(DcmDataset& dataset, Seg_Layout* layout,
                   std::map<int64_t, int>* index_of, std::string* error) {
  const std::vector<DcmItem*> items =
      labels::Items(dataset, DCM_SegmentSequence);
  if (items.empty()) {
    *error = "the SEG describes no segments (no Segment Sequence)";
    return false;
  }
  for (DcmItem* item : items) {
    Structure structure;
    // 0 is the background of a label map, and Visit_Labels uses the number as an index into a
    // table of 65536 entries, so this range must hold.
    if (!labels::Get_Integer(*item, DCM_SegmentNumber, &structure.value) ||
        structure.value < 1 || structure.value > 65535) {
      *error = "a segment has no Segment Number from 1 to 65535";
      return false;
    }
    // The index is the size before the push_back at the end of the loop, so this has to come
    // first. emplace leaves an existing entry alone and reports it, which is how a repeated number
    // shows.
    if (!index_of->emplace(structure.value,
                           static_cast<int>(layout->structures.size()))
             .second) {
      *error = "Segment Number " + std::to_string(structure.value) +
               " is given to two segments";
      return false;
    }
    // Get_Text also fails on a label of nothing but padding, so number 7 is then called
    // "segment-7".
    if (!labels::Get_Text(*item, DCM_SegmentLabel, &structure.name)) {
      structure.name = "segment-" + std::to_string(structure.value);
    }
    std::vector<int64_t> lab;
    // Colour is optional: a missing one, or one without exactly three values, leaves the structure
    // uncoloured instead of refusing the file.
    if (labels::Get_Integers(*item, DCM_RecommendedDisplayCIELabValue, &lab) &&
        lab.size() == 3) {
      structure.color = labels::Scaled_Cielab_To_Srgb(
          static_cast<uint16_t>(lab[0]), static_cast<uint16_t>(lab[1]),
          static_cast<uint16_t>(lab[2]));
      structure.has_color = true;
    }
    layout->structures.push_back(std::move(structure));
  }
  return true;
}

// Checks the sizes before anything is computed from them. On failure the layout may be partly
// filled; the callers then drop it.
bool Read_Image_Attributes(DcmDataset& dataset, Seg_Layout* layout,
                           std::string* error) {
  std::string type;
  labels::Get_Text(dataset, DCM_SegmentationType, &type);
  const Kind_Row* row = nullptr;
  for (const Kind_Row& r : kKinds) {
    if (type == r.name) row = &r;
  }
  if (row == nullptr) {
    *error = "Segmentation Type '" + type +
             "' is none of BINARY, FRACTIONAL and LABELMAP";
    return false;
  }
  layout->kind = row->kind;
  // Get_Integer leaves its target alone on failure, so these are the values for missing elements:
  // one frame and one sample are accepted, while 0 rows, columns or bits are refused below.
  int64_t rows = 0, columns = 0, frames = 1, bits = 0, samples = 1;
  labels::Get_Integer(dataset, DCM_NumberOfFrames, &frames);
  labels::Get_Integer(dataset, DCM_SamplesPerPixel, &samples);
  if (!labels::Get_Integer(dataset, DCM_Rows, &rows) ||
      !labels::Get_Integer(dataset, DCM_Columns, &columns) || rows < 1 ||
      columns < 1 || rows > 65535 || columns > 65535) {
    *error = "the frames have no size (Rows, Columns)";
    return false;
  }
  // The cap of 2^24 lets the count fit an int and keeps frame_pixels * frames below 2^56.
  if (frames < 1 || frames > (int64_t{1} << 24)) {
    *error = "Number of Frames " + std::to_string(frames) + " is not a count";
    return false;
  }
  if (samples != 1) {
    *error = "a segmentation has one sample per pixel, not " +
             std::to_string(samples);
    return false;
  }
  labels::Get_Integer(dataset, DCM_BitsAllocated, &bits);
  // The unused second entry of a Kind_Row is 0, so without the first test a missing Bits Allocated
  // would match BINARY and FRACTIONAL.
  if (bits == 0 || (bits != row->bits[0] && bits != row->bits[1])) {
    *error = "Bits Allocated " + std::to_string(bits) + " does not fit a " +
             row->name + " segmentation";
    return false;
  }
  if (row->kind == Seg_Kind::kFractional) {
    int64_t max_fraction = 0;
    // With a maximum of 0, Visit_Frame's test of half the maximum would take every pixel as
    // inside; above 255 it would exceed what an 8-bit pixel can hold.
    if (!labels::Get_Integer(dataset, DCM_MaximumFractionalValue,
                             &max_fraction) ||
        max_fraction < 1 || max_fraction > 255) {
      *error = "a FRACTIONAL segmentation without a Maximum Fractional Value "
               "from 1 to 255";
      return false;
    }
    layout->max_fraction = static_cast<int>(max_fraction);
  }
  layout->rows = static_cast<int>(rows);
  layout->columns = static_cast<int>(columns);
  layout->frames = static_cast<int>(frames);
  layout->bits = static_cast<int>(bits);
  layout->frame_pixels = rows * columns;
  return true;
}

// Each frame's plane and segment, from the functional groups.
bool Place_Frames(DcmDataset& dataset,
                  const std::map<int64_t, int>& index_of, Seg_Layout* layout,
                  std::string* error) {
  DcmItem* shared =
      labels::First_Item(dataset, DCM_SharedFunctionalGroupsSequence);
  std::vector<DcmItem*> per_frame =
      labels::Items(dataset, DCM_PerFrameFunctionalGroupsSequence);
  // A single frame may have everything in the shared groups; the null entry makes Group go
  // straight to those.
  if (per_frame.empty() && layout->frames == 1) per_frame.push_back(nullptr);
  // From here on an index into per_frame is also the frame's index in the pixel data.
  if (per_frame.size() != static_cast<std::size_t>(layout->frames)) {
    *error = std::to_string(per_frame.size()) +
             " per-frame functional groups for " +
             std::to_string(layout->frames) + " frames";
    return false;
  }
  std::vector<labels::Vec3> positions;
  std::array<double, 6> orientation{};
  std::array<double, 2> spacing{};
  double spacing_between = 0;
  std::vector<double> values;
  for (std::size_t f = 0; f < per_frame.size(); ++f) {
    DcmItem* frame = per_frame[f];
    DcmItem* plane = Group(frame, shared, DCM_PlanePositionSequence);
    // `values` is reused for each element; Get_Numbers clears it first, so the size test sees this
    // element's values only.
    if (plane == nullptr ||
        !labels::Get_Numbers(*plane, DCM_ImagePositionPatient, &values) ||
        values.size() != 3) {
      *error = Frame_Name(f) + " has no plane position, so the SEG cannot be "
               "placed in patient coordinates";
      return false;
    }
    positions.push_back({values[0], values[1], values[2]});

    DcmItem* turn = Group(frame, shared, DCM_PlaneOrientationSequence);
    if (turn == nullptr ||
        !labels::Get_Numbers(*turn, DCM_ImageOrientationPatient, &values) ||
        values.size() != 6) {
      *error = Frame_Name(f) + " has no plane orientation";
      return false;
    }
    // Each frame is compared with frame 1, not with the one before it, so small differences cannot
    // add up along the stack.
    for (int a = 0; a < 6; ++a) {
      if (f == 0) {
        orientation[a] = values[a];
      } else if (!(std::fabs(values[a] - orientation[a]) <= kSameOrientation)) {
        *error = Frame_Name(f) + " lies in another orientation than frame 1";
        return false;
      }
    }

    DcmItem* measures = Group(frame, shared, DCM_PixelMeasuresSequence);
    if (measures == nullptr ||
        !labels::Get_Numbers(*measures, DCM_PixelSpacing, &values) ||
        values.size() != 2) {
      *error = Frame_Name(f) + " has no pixel spacing";
      return false;
    }
    for (int a = 0; a < 2; ++a) {
      if (f == 0) {
        spacing[a] = values[a];
      } else if (!(std::fabs(values[a] - spacing[a]) <=
                   kSameSpacing * std::fabs(spacing[a]))) {
        *error = Frame_Name(f) + " has another pixel spacing than frame 1";
        return false;
      }
    }
    // Taken from frame 1 alone and not required: without it Stack_Planes gets 0. The pixel spacing
    // has been copied out of `values` by now, so overwriting it does no harm.
    if (f == 0 &&
        labels::Get_Numbers(*measures, DCM_SpacingBetweenSlices, &values)) {
      spacing_between = values[0];
    }

    int segment = -1;
    // A label-map frame can hold many segments, so it keeps -1 and its pixel values name them
    // instead.
    if (layout->kind != Seg_Kind::kLabelmap) {
      DcmItem* identification =
          Group(frame, shared, DCM_SegmentIdentificationSequence);
      int64_t number = 0;
      if (identification == nullptr ||
          !labels::Get_Integer(*identification, DCM_ReferencedSegmentNumber,
                               &number)) {
        *error = Frame_Name(f) + " names no segment";
        return false;
      }
      // Numbers need not be consecutive or sorted: if Segment Number 5 is listed second, the frame
      // gets index 1.
      const auto found = index_of.find(number);
      if (found == index_of.end()) {
        *error = Frame_Name(f) + " names segment " + std::to_string(number) +
                 ", which the file does not describe";
        return false;
      }
      segment = found->second;
    }
    layout->frame_segment.push_back(segment);
  }

  labels::Plane_Stack stack;
  if (!labels::Stack_Planes(orientation, spacing, positions, spacing_between,
                            &stack, error)) {
    *error = "the frames cannot be placed: " + *error;
    return false;
  }
  layout->to_patient = stack.to_patient;
  layout->planes = stack.planes;
  layout->frame_plane = std::move(stack.index);
  // Comes before any layer is allocated. Frames of 512 x 512 hold 2^18 pixels, so up to 8192
  // planes pass.
  if (layout->Voxels() > kMaxVoxels) {
    *error = "a grid of " + std::to_string(layout->Voxels()) +
             " voxels is more than this reader takes";
    return false;
  }
  // Different segments may share a plane, but one segment may hold it only once; otherwise its
  // voxels would be visited and counted twice. Label-map frames all carry -1, so there each plane
  // takes a single frame.
  std::set<std::pair<int, int>> taken;
  for (std::size_t f = 0; f < per_frame.size(); ++f) {
    if (!taken.emplace(layout->frame_segment[f], layout->frame_plane[f])
             .second) {
      *error = Frame_Name(f) + " lies on a plane that another frame of " +
               (layout->frame_segment[f] < 0
                    ? std::string("the label map")
                    : "segment " +
                          std::to_string(
                              layout->structures[layout->frame_segment[f]]
                                  .value)) +
               " holds already";
      return false;
    }
  }
  return true;
}

// The pixel data, decompressed when it is RLE, and at least as long as the
// frames need.
bool Find_Pixels(DcmDataset& dataset, Seg_Layout* layout, std::string* error) {
  const DcmXfer syntax(dataset.getOriginalXfer());
  if (syntax.isBigEndian()) {
    *error = "the file is in big endian byte order, which this reader does "
             "not take";
    return false;
  }
  // Encapsulated data is stored as compressed fragments, which the byte arithmetic of the visitors
  // cannot index.
  if (syntax.isEncapsulated()) {
    if (syntax.getXfer() != EXS_RLELossless) {
      *error = std::string("its frames are compressed (") +
               syntax.getXferName() +
               "); only uncompressed and RLE frames are read";
      return false;
    }
    // Relies on the RLE decoder that Load_Dicom_File registers. It must precede the lookup of the
    // pixel data below, which then finds the decoded frames.
    if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr)
            .bad()) {
      *error = "its RLE-compressed frames do not decode";
      return false;
    }
  }
  DcmElement* element = nullptr;
  Uint8* bytes = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, element).bad() ||
      element == nullptr || element->getUint8Array(bytes).bad() ||
      bytes == nullptr) {
    *error = "the SEG has no pixel data";
    return false;
  }
  const int64_t pixels = layout->frame_pixels * layout->frames;
  // Binary frames are packed as one run of bits, so only the total is rounded up: three frames of
  // 10 x 10 make 300 bits, or 38 bytes, where 16-bit pixels would need 600. Longer data is
  // accepted, as padding may follow.
  const int64_t needed =
      layout->bits == 1 ? (pixels + 7) / 8 : pixels * (layout->bits / 8);
  if (static_cast<int64_t>(element->getLength()) < needed) {
    *error = "its pixel data holds " + std::to_string(element->getLength()) +
             " bytes where " + std::to_string(layout->frames) +
             " frames need " + std::to_string(needed);
    return false;
  }
  layout->pixels = bytes;
  return true;
}

bool Read_Layout(Dicom_File& file, Seg_Layout* layout, std::string* error) {
  if (file.sop_class != labels::kSegClass &&
      file.sop_class != labels::kLabelmapSegClass) {
    *error = "not a DICOM SEG (SOP class '" + file.sop_class + "')";
    return false;
  }
  std::map<int64_t, int> index_of;
  // The order matters: Place_Frames needs the kind and frame count from the first step and the
  // segment numbers from the second, and Find_Pixels needs the frame size and bits. The first
  // failure ends the chain with its own message.
  return Read_Image_Attributes(*file.dataset, layout, error) &&
         Read_Segments(*file.dataset, layout, &index_of, error) &&
         Place_Frames(*file.dataset, index_of, layout, error) &&
         Find_Pixels(*file.dataset, layout, error);
}

// Calls inside(p) for each pixel p of binary or fractional frame `f` that is
// inside its segment, until it returns false.
template <typename F>
void Visit_Frame(const Seg_Layout& layout, int f, F&& inside) {
  const int64_t n = layout.frame_pixels;
  if (layout.kind == Seg_Kind::kFractional) {
    const uint8_t* values = layout.pixels + f * n;
    for (int64_t p = 0; p < n; ++p) {
      // Doubling the value avoids rounding half of an odd maximum: with 255, 127 gives 254 and is
      // outside, 128 gives 256 and is inside.
      if (2 * values[p] >= layout.max_fraction && !inside(p)) return;
    }
    return;
  }
  // One bit a pixel, frames one after another with no padding between
  // them, the first pixel in the lowest bit of its byte.
  const uint8_t* bits = layout.pixels;
  // A frame may start in the middle of a byte: with 10 x 10 pixels the second one starts at bit
  // 100, which is bit 4 of byte 12.
  const int64_t first = f * n;
  for (int64_t p = 0; p < n;) {
    const int64_t bit = first + p;
    const uint8_t byte = bits[bit >> 3];
    // Jumps over eight empty pixels at once, as much of a mask is often background. Off a byte
    // boundary the jump would pass over bits of the next byte that were not looked at.
    if ((bit & 7) == 0 && byte == 0 && p + 8 <= n) {
      p += 8;
      continue;
    }
    if (((byte >> (bit & 7)) & 1) != 0 && !inside(p)) return;
    ++p;
  }
}

// Binary and fractional segments, for Pack_Layers.
struct Frame_Masks {
  // A reference, so the layout must outlive this object.
  const Seg_Layout& layout;
  std::vector<std::vector<int>> frames_of;  // per segment

  // Only for binary and fractional layouts: a label map's frame_segment entries are -1 and no
  // index into frames_of. A segment that no frame names keeps an empty list and so has no voxels.
  explicit Frame_Masks(const Seg_Layout& l)
      : layout(l), frames_of(l.structures.size()) {
    for (int f = 0; f < l.frames; ++f) {
      frames_of[l.frame_segment[f]].push_back(f);
    }
  }
  std::size_t size() const { return frames_of.size(); }
  template <typename F>
  void Visit(std::size_t s, F&& f) const {
    // Voxels come in the file's frame order, which need not be the order of the planes.
    for (int frame : frames_of[s]) {
      const int64_t base = layout.frame_plane[frame] * layout.frame_pixels;
      // Visit_Frame returns nothing, so the lambda records here that `f` wants to stop; otherwise
      // the next frame would be visited all the same.
      bool going = true;
      Visit_Frame(layout, frame,
                  [&](int64_t p) { return going = f(base + p); });
      if (!going) return;
    }
  }
};

// A label map's pixels: `code_of` maps a pixel value to its structure's code
// (index + 1; 0 for background and for a value no segment has). Calls
// take(voxel, code) for each labelled voxel; refuses a value of no segment.
template <typename F>
bool Visit_Labels(const Seg_Layout& layout, F&& take, std::string* error) {
  // An entry for each 16-bit value, so the lookup below needs no range check. Segment Numbers are
  // unique and at most 65535, so index + 1 fits a code too.
  std::vector<uint16_t> code_of(65536, 0);
  for (std::size_t s = 0; s < layout.structures.size(); ++s) {
    code_of[layout.structures[s].value] = static_cast<uint16_t>(s + 1);
  }
  const int64_t n = layout.frame_pixels;
  for (int f = 0; f < layout.frames; ++f) {
    const int64_t base = layout.frame_plane[f] * n;
    for (int64_t p = 0; p < n; ++p) {
      const int64_t at = f * n + p;
      // 16-bit pixels are put together low byte first: bytes 0x2C, 0x01 give 300.
      const unsigned value =
          layout.bits == 8 ? layout.pixels[at]
                           : layout.pixels[2 * at] |
                                 (unsigned{layout.pixels[2 * at + 1]} << 8);
      if (value == 0) continue;
      // `take` may already have run for earlier pixels, so on false the caller must discard what
      // it gathered.
      if (code_of[value] == 0) {
        *error = Frame_Name(f) + " holds pixel value " +
                 std::to_string(value) + ", which names no segment";
        return false;
      }
      take(base + p, code_of[value]);
    }
  }
  return true;
}

std::string Out_Of_Memory(const Seg_Layout& layout) {
  return "not enough memory for the SEG's grid of " +
         std::to_string(layout.Voxels()) + " voxels";
}

}  // namespace

// Looks at the SOP class alone, so a file accepted here can still be refused by Read_Dicom_Seg.
bool Is_Dicom_Seg(const std::string& path) {
  const std::string sop_class = Check_Structure(path).sop_class;
  return sop_class == labels::kSegClass ||
         sop_class == labels::kLabelmapSegClass;
}

bool Read_Dicom_Seg(const std::string& path, Label_Volume* out,
                    std::string* error) {
  Dicom_File file;
  Seg_Layout layout;
  if (!labels::Load_Dicom_File(path, &file, error) ||
      !Read_Layout(file, &layout, error)) {
    return false;
  }
  Label_Volume volume;
  // Columns come first because pixels run along a row: with 512 columns, column 3 of row 2 in
  // plane 0 is voxel 1027.
  volume.dims = {layout.columns, layout.rows, layout.planes};
  volume.to_patient = layout.to_patient;
  // Copied, not moved: the visitors still read the layout's own structures.
  volume.structures = layout.structures;
  try {
    if (layout.kind == Seg_Kind::kLabelmap) {
      // Segments of a label map never overlap: one layer, one pass.
      volume.layers.emplace_back(static_cast<std::size_t>(layout.Voxels()));
      uint16_t* values = volume.layers[0].data();
      std::vector<int64_t> voxels(layout.structures.size(), 0);
      if (!Visit_Labels(layout,
                        [&](int64_t v, uint16_t code) {
                          // No voxel is written twice, since Place_Frames lets one label-map frame
                          // onto each plane.
                          values[v] = code;
                          ++voxels[code - 1];
                        },
                        error)) {
        return false;
      }
      // These codes must stay the index + 1 that Visit_Labels hands out, or the layer's values
      // would name other structures. Segments without voxels get theirs too.
      for (std::size_t s = 0; s < volume.structures.size(); ++s) {
        volume.structures[s].layer = 0;
        volume.structures[s].code = static_cast<uint16_t>(s + 1);
        volume.structures[s].voxels = voxels[s];
      }
    } else {
      // Here two segments may claim the same voxel, which one value per voxel cannot hold, so
      // Pack_Layers spreads them over layers.
      labels::Pack_Layers(Frame_Masks(layout), &volume);
    }
  } catch (const std::bad_alloc&) {
    *error = Out_Of_Memory(layout);
    return false;
  }
  *out = std::move(volume);
  return true;
}

bool List_Dicom_Seg(const std::string& path, std::vector<Structure>* out,
                    std::string* error, double* voxel_volume_mm3) {
  Dicom_File file;
  Seg_Layout layout;
  if (!labels::Load_Dicom_File(path, &file, error) ||
      !Read_Layout(file, &layout, error)) {
    return false;
  }
  // The counts go into a copy, as the layout is only read. Counting in the frames equals counting
  // in the grid because no segment has two frames on one plane.
  std::vector<Structure> structures = layout.structures;
  if (layout.kind == Seg_Kind::kLabelmap) {
    if (!Visit_Labels(
            layout,
            [&](int64_t, uint16_t code) { ++structures[code - 1].voxels; },
            error)) {
      return false;
    }
  } else {
    const Frame_Masks masks(layout);
    for (std::size_t s = 0; s < masks.size(); ++s) {
      // Returning true keeps the visit going to the last voxel. A voxel shared by two segments
      // counts for both.
      masks.Visit(s, [&](int64_t) {
        ++structures[s].voxels;
        return true;
      });
    }
  }
  *out = std::move(structures);
  // Reached only on success, so after a refusal the caller's value is unchanged.
  if (voxel_volume_mm3 != nullptr) {
    *voxel_volume_mm3 = labels::Voxel_Volume(layout.to_patient);
  }
  return true;
}

}  // namespace orvex
