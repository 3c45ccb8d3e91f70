#include "intake/series_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <vtkAbstractArray.h>
#include <vtkDICOMDictHash.h>
#include <vtkDICOMMetaData.h>
#include <vtkDataArray.h>
#include <vtkErrorCode.h>
#include <vtkExecutive.h>
#include <vtkImageData.h>
#include <vtkInformation.h>
#include <vtkInformationVector.h>
#include <vtkIntArray.h>
#include <vtkObjectFactory.h>
#include <vtkOutputWindow.h>
#include <vtkPointData.h>
#include <vtkSMPThreadLocal.h>
#include <vtkSMPTools.h>
#include <vtkSmartPointer.h>
#include <vtkStreamingDemandDrivenPipeline.h>
#include <vtkStringArray.h>
#include <vtkType.h>

#include "platform/platform.h"

namespace orvex {
namespace {

// The stock pass computes stored * slope + intercept in double and converts
// with a clamp to the output type's range, truncating. For 16-bit stored
// values, slope 1 and a whole-number intercept the double sum is exact and
// whole, so the integer sum clamped to the same range is the same voxel.
template <typename Voxel>
Voxel Clamped(int32_t value) {
  constexpr int32_t low = std::numeric_limits<Voxel>::lowest();
  constexpr int32_t high = std::numeric_limits<Voxel>::max();
  return static_cast<Voxel>(value < low ? low : value > high ? high : value);
}

// The reader loads 16-bit data straight into the image and rescales it where
// it lies. The voxel goes back through the stored type, whose conversion
// keeps its bits.
template <typename Stored, typename Voxel>
void Add_And_Clamp_In_Place(Stored* values, vtkIdType count, int32_t intercept) {
  static_assert(sizeof(Stored) == sizeof(Voxel), "in place needs equal sizes");
  for (vtkIdType i = 0; i < count; ++i) {
    values[i] = static_cast<Stored>(
        Clamped<Voxel>(static_cast<int32_t>(values[i]) + intercept));
  }
}

template <typename Stored>
bool Rescale_In_Place(int output_type, void* values, vtkIdType count,
                      int32_t intercept) {
  auto* stored = static_cast<Stored*>(values);
  switch (output_type) {
    case VTK_SHORT:
      Add_And_Clamp_In_Place<Stored, int16_t>(stored, count, intercept);
      return true;
    case VTK_UNSIGNED_SHORT:
      Add_And_Clamp_In_Place<Stored, uint16_t>(stored, count, intercept);
      return true;
    default:
      return false;
  }
}

bool Sixteen_Bit(int type) { return type == VTK_SHORT || type == VTK_UNSIGNED_SHORT; }

// An image smaller than one huge page has nothing to gain.
constexpr vtkIdType kLargeImageBytes = vtkIdType{2} << 20;

// Gives `image` scalars of the type, size and extent the load will ask for,
// in memory for huge pages. When the load asks for something else it makes
// its own scalars and these, never touched, go.
void Provide_Scalars(vtkImageData* image, const int extent[6], int type,
                     int components) {
  const vtkIdType voxels = vtkIdType{extent[1] - extent[0] + 1} *
                           (extent[3] - extent[2] + 1) *
                           (extent[5] - extent[4] + 1);
  if (voxels <= 0 || components < 1) return;
  const vtkIdType values = voxels * components;
  const vtkIdType bytes = values * vtkAbstractArray::GetDataTypeSize(type);
  if (bytes < kLargeImageBytes) return;
  auto scalars = vtkSmartPointer<vtkDataArray>::Take(
      vtkDataArray::CreateDataArray(type));
  if (scalars == nullptr) return;
  void* memory = platform::Allocate_Large(static_cast<std::size_t>(bytes));
  if (memory == nullptr) return;
  scalars->SetNumberOfComponents(components);
  scalars->SetVoidArray(memory, values, 0, vtkAbstractArray::VTK_DATA_ARRAY_FREE);
  image->SetExtent(const_cast<int*>(extent));
  image->GetPointData()->SetScalars(scalars);
}

// Where a file reader's error code goes while slices load on several threads.
struct Error_Slot {
  const SeriesReader* reader;
  unsigned long code = 0;
  bool set = false;
};
thread_local Error_Slot* error_slot = nullptr;

// Routes this thread's error codes to `slot` while it lives.
class Error_Scope {
 public:
  explicit Error_Scope(Error_Slot* slot) { error_slot = slot; }
  ~Error_Scope() { error_slot = nullptr; }
  Error_Scope(const Error_Scope&) = delete;
  Error_Scope& operator=(const Error_Scope&) = delete;
};

// The stock load's masking of the bits above BitsStored, on 16-bit voxels:
// kept bits, and for signed pixels the sign bit spread upward. With no
// masking the mask is all ones and the sign 0, which leaves a voxel alone.
struct Bit_Mask {
  uint16_t keep = 0xFFFF;
  uint16_t sign = 0;
  uint16_t operator()(uint16_t bits) const {
    return static_cast<uint16_t>(((bits & keep) ^ sign) - sign);
  }
};

// One 16-bit voxel as the stock load leaves it: masked, then rescaled when
// kAdd (an integer intercept, clamped to the output type).
template <typename Stored, typename Voxel, bool kAdd>
struct Voxel_Rule {
  Bit_Mask mask;
  int32_t intercept = 0;
  uint16_t operator()(uint16_t bits) const {
    const uint16_t masked = mask(bits);
    if (!kAdd) return masked;
    const int32_t value = static_cast<Stored>(masked);
    return static_cast<uint16_t>(Clamped<Voxel>(value + intercept));
  }
};

// `rule` on `count` voxels from `in` to `out` (apart), in a loop the
// compiler turns into vector code.
template <typename Rule>
void Apply(const Rule& rule, const uint16_t* __restrict in,
           uint16_t* __restrict out, std::size_t count) {
  for (std::size_t x = 0; x < count; ++x) out[x] = rule(in[x]);
}

// Applies `rule` to every voxel of a frame of `rows` rows, turning the frame
// upside down when `flip`, and counts the results: one pass, row pair by row
// pair, while the rows are in cache.
template <typename Rule>
void Transform_Frame(uint16_t* voxels, int rows, int columns, bool flip,
                     const Rule& rule, Voxel_Histogram* histogram) {
  const std::size_t n = static_cast<std::size_t>(columns);
  const auto row = [&](int r) { return voxels + static_cast<std::size_t>(r) * n; };
  constexpr std::size_t kChunk = 512;
  uint16_t above[kChunk];
  const auto in_place = [&](uint16_t* a) {
    for (std::size_t x = 0; x < n; x += kChunk) {
      const std::size_t m = std::min(kChunk, n - x);
      Apply(rule, a + x, above, m);
      std::memcpy(a + x, above, m * sizeof(uint16_t));
    }
    if (histogram != nullptr) histogram->Count(a, n);
  };
  if (!flip) {
    for (int r = 0; r < rows; ++r) in_place(row(r));
    return;
  }
  int top = 0, bottom = rows - 1;
  for (; top < bottom; ++top, --bottom) {
    uint16_t* a = row(top);
    uint16_t* b = row(bottom);
    for (std::size_t x = 0; x < n; x += kChunk) {
      const std::size_t m = std::min(kChunk, n - x);
      Apply(rule, a + x, above, m);
      Apply(rule, b + x, a + x, m);
      std::memcpy(b + x, above, m * sizeof(uint16_t));
    }
    if (histogram != nullptr) {
      histogram->Count(a, n);
      histogram->Count(b, n);
    }
  }
  if (top == bottom) in_place(row(top));  // the middle row of an odd count
}

template <typename Stored, typename Voxel>
void Transform_Added(uint16_t* voxels, int rows, int columns, bool flip,
                     Bit_Mask mask, int32_t intercept, Voxel_Histogram* histogram) {
  Voxel_Rule<Stored, Voxel, true> rule;
  rule.mask = mask;
  rule.intercept = intercept;
  Transform_Frame(voxels, rows, columns, flip, rule, histogram);
}

void Flip_Rows(unsigned char* frame, int rows, std::size_t row_bytes) {
  for (int top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(frame + top * row_bytes, frame + (top + 1) * row_bytes,
                     frame + bottom * row_bytes);
  }
}

}  // namespace

// One slice of the output and the file frame it comes from.
struct SeriesReader::Slice {
  int file = 0;
  int frame = 0;
  vtkIdType z = 0;  // from the start of the output's slice range
  std::string name;
  unsigned long error = 0;
  bool error_set = false;
};

// How a series of single-frame, single-sample files loads, as the stock load
// would do it.
struct SeriesReader::Plan {
  std::vector<Slice> slices;
  int extent[6] = {0, -1, 0, -1, 0, -1};
  int rows = 0, columns = 0;
  int file_type = VTK_VOID, output_type = VTK_VOID;
  int file_size = 0, output_size = 0;  // bytes of one voxel
  vtkIdType file_bytes = 0;    // one file's pixel data
  vtkIdType output_bytes = 0;  // one output slice
  bool direct = false;   // voxels of one size: a file loads into its slice
  bool flip = false;     // rows bottom up
  bool rescale = false;  // the stock load's NeedsRescale
};

vtkStandardNewMacro(SeriesReader);

bool SeriesReader::Plan_Slices(vtkInformation* info, Plan* plan) {
  if (this->FileIndexArray == nullptr || this->FrameIndexArray == nullptr ||
      this->MetaData == nullptr ||
      this->FileIndexArray->GetNumberOfComponents() != 1 ||
      this->NumberOfPackedComponents != 1 || this->NumberOfPlanarComponents != 1 ||
      vtkImageData::GetNumberOfScalarComponents(info) != 1 ||
      !info->Has(vtkStreamingDemandDrivenPipeline::WHOLE_EXTENT())) {
    return false;
  }
  // The stock load's extent: the whole extent, but only the requested slices
  // of a stack of 2D files.
  int* extent = plan->extent;
  info->Get(vtkStreamingDemandDrivenPipeline::WHOLE_EXTENT(), extent);
  if (this->FileDimensionality == 2 &&
      info->Has(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT())) {
    int update[6];
    info->Get(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT(), update);
    extent[4] = update[4];
    extent[5] = update[5];
  }
  if (extent[1] < extent[0] || extent[3] < extent[2] || extent[5] < extent[4] ||
      extent[5] >= this->FileIndexArray->GetNumberOfTuples() ||
      extent[5] >= this->FrameIndexArray->GetNumberOfTuples() || extent[4] < 0) {
    return false;
  }
  plan->columns = extent[1] - extent[0] + 1;
  plan->rows = extent[3] - extent[2] + 1;
  plan->file_type = this->FileScalarType;
  plan->output_type = vtkImageData::GetScalarType(info);
  plan->file_size = vtkAbstractArray::GetDataTypeSize(plan->file_type);
  plan->output_size = vtkAbstractArray::GetDataTypeSize(plan->output_type);
  if (plan->file_size <= 0 || plan->output_size <= 0) return false;
  const vtkIdType voxels = vtkIdType{plan->columns} * plan->rows;
  plan->file_bytes = voxels * plan->file_size;
  plan->output_bytes = voxels * plan->output_size;
  plan->direct = plan->file_size == plan->output_size;
  plan->flip = this->MemoryRowOrder == vtkDICOMReader::BottomUp;
  plan->rescale = this->NeedsRescale != 0;

  // Every slice from a file of its own, holding one frame.
  const int files = this->MetaData->GetNumberOfInstances();
  std::vector<bool> used(static_cast<std::size_t>(std::max(files, 0)), false);
  for (int z = extent[4]; z <= extent[5]; ++z) {
    Slice slice;
    slice.file = static_cast<int>(this->FileIndexArray->GetComponent(z, 0));
    slice.frame = static_cast<int>(this->FrameIndexArray->GetComponent(z, 0));
    slice.z = z - extent[4];
    if (slice.file < 0 || slice.file >= files || used[slice.file]) return false;
    used[slice.file] = true;
    if (this->MetaData->Get(slice.file, DC::NumberOfFrames).AsInt() > 1) return false;
    plan->slices.push_back(std::move(slice));
  }
  // The names as the stock load makes them, in its order, which also leaves
  // the reader's current file name where the stock load leaves it.
  for (Slice& slice : plan->slices) {
    this->ComputeInternalFileName(slice.file);
    if (this->InternalFileName == nullptr) return false;
    slice.name = this->InternalFileName;
  }
  return true;
}

int SeriesReader::RequestData(vtkInformation* request,
                              vtkInformationVector** inputVector,
                              vtkInformationVector* outputVector) {
  counted_ = false;
  vtkInformation* info = outputVector->GetInformationObject(0);
  auto* image = vtkImageData::SafeDownCast(info->Get(vtkDataObject::DATA_OBJECT()));
  if (image != nullptr &&
      info->Has(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT())) {
    int extent[6];
    info->Get(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT(), extent);
    Provide_Scalars(image, extent, vtkImageData::GetScalarType(info),
                    vtkImageData::GetNumberOfScalarComponents(info));
  }
  const auto stock_load = [&] {
    return vtkDICOMReader::RequestData(request, inputVector, outputVector);
  };
  Plan plan;
  if (image == nullptr || this->GetErrorCode() != 0 ||
      request->Get(vtkExecutive::FROM_OUTPUT_PORT()) != 0 ||
      !Plan_Slices(info, &plan)) {
    return stock_load();
  }

  // The stock load sets up the output (memory, extent, the meta data keys),
  // then reads file after file, checking before each whether to abort.
  // Told to abort, it leaves all the files to this reader.
  setting_up_ = true;
  stock_read_ = false;
  this->AbortExecute = 1;
  const int result = stock_load();
  this->AbortExecute = 0;
  setting_up_ = false;
  if (stock_read_) return stock_load();  // it read some after all: start over
  if (result == 0) return result;

  int extent[6];
  image->GetExtent(extent);
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  const bool as_planned =
      scalars != nullptr && scalars->GetDataType() == plan.output_type &&
      scalars->GetNumberOfComponents() == 1 &&
      std::equal(extent, extent + 6, plan.extent) &&
      scalars->GetNumberOfValues() ==
          plan.output_bytes / plan.output_size * vtkIdType(plan.slices.size());
  if (!as_planned) return stock_load();
  Load_Slices(image, plan);
  return result;
}

void SeriesReader::Load_Slices(vtkImageData* image, Plan& plan) {
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  auto* voxels = static_cast<unsigned char*>(scalars->GetVoidPointer(0));
  const bool count = count_voxels_ && Sixteen_Bit(plan.output_type);

  // Per thread: the counts of its slices and, when files do not load
  // straight into their slices, a file buffer.
  struct Worker {
    std::unique_ptr<Voxel_Histogram> histogram;  // only when counting
    std::vector<unsigned char> file;
  };
  vtkSMPThreadLocal<std::shared_ptr<Worker>> workers;
  // Error messages, when shown, go through the one output window; made here
  // so that no two threads make it.
  if (vtkObject::GetGlobalWarningDisplay()) vtkOutputWindow::GetInstance();

  vtkSMPTools::For(0, static_cast<vtkIdType>(plan.slices.size()), 1,
                   [&](vtkIdType begin, vtkIdType end) {
    std::shared_ptr<Worker>& worker = workers.Local();
    if (worker == nullptr) {
      worker = std::make_shared<Worker>();
      if (count) worker->histogram = std::make_unique<Voxel_Histogram>();
    }
    for (vtkIdType i = begin; i < end; ++i) {
      Slice& slice = plan.slices[static_cast<std::size_t>(i)];
      unsigned char* output = voxels + slice.z * plan.output_bytes;
      unsigned char* file = output;
      if (!plan.direct) {
        worker->file.resize(static_cast<std::size_t>(plan.file_bytes));
        file = worker->file.data();
      }
      Error_Slot slot{this};
      {
        Error_Scope scope(&slot);
        this->ReadOneFile(slice.name.c_str(), slice.file, file, plan.file_bytes);
        Finish_Slice(plan, slice, file, output, worker->histogram.get());
      }
      slice.error = slot.code;
      slice.error_set = slot.set;
    }
  });

  for (const Slice& slice : plan.slices) {
    if (slice.error_set) vtkDICOMReader::SetErrorCode(slice.error);
  }
  if (!count || plan.slices.empty()) return;
  Voxel_Histogram total;
  for (const std::shared_ptr<Worker>& worker : workers) {
    if (worker != nullptr) total.Add(*worker->histogram);
  }
  counted_ = total.Statistics(plan.output_type, &statistics_);
  counted_voxels_ = scalars->GetVoidPointer(0);
  counted_time_ = scalars->GetMTime();
}

// What the stock load does to a file's frame after reading it: mask the bits
// above BitsStored, turn the rows bottom up, rescale into the output slice.
void SeriesReader::Finish_Slice(const Plan& plan, const Slice& slice,
                                unsigned char* file, unsigned char* output,
                                Voxel_Histogram* histogram) {
  const int bits = this->MetaData->Get(slice.file, DC::BitsStored).AsInt();
  const bool masked = bits > 0 && bits < 8 * plan.file_size;
  const int pixel_representation =
      masked ? this->MetaData->Get(slice.file, DC::PixelRepresentation).AsInt() : 0;

  int32_t intercept = 0;
  const bool fused =
      plan.direct && plan.file_size == 2 &&
      (!plan.rescale ||
       Integer_Intercept(slice.file, slice.frame, plan.file_type, plan.output_type,
                         1, 1, &intercept));
  if (fused) {
    Bit_Mask mask;
    if (masked) {
      mask.keep = static_cast<uint16_t>((1u << bits) - 1);
      if (pixel_representation != 0) mask.sign = static_cast<uint16_t>(1u << (bits - 1));
    }
    auto* frame = reinterpret_cast<uint16_t*>(file);
    const bool stored_signed = plan.file_type == VTK_SHORT;
    const bool voxel_signed = plan.output_type == VTK_SHORT;
    if (!plan.rescale) {
      Voxel_Rule<uint16_t, uint16_t, false> rule;
      rule.mask = mask;
      Transform_Frame(frame, plan.rows, plan.columns, plan.flip, rule, histogram);
    } else if (stored_signed) {
      voxel_signed ? Transform_Added<int16_t, int16_t>(frame, plan.rows, plan.columns,
                                                       plan.flip, mask, intercept, histogram)
                   : Transform_Added<int16_t, uint16_t>(frame, plan.rows, plan.columns,
                                                        plan.flip, mask, intercept, histogram);
    } else {
      voxel_signed ? Transform_Added<uint16_t, int16_t>(frame, plan.rows, plan.columns,
                                                        plan.flip, mask, intercept, histogram)
                   : Transform_Added<uint16_t, uint16_t>(frame, plan.rows, plan.columns,
                                                         plan.flip, mask, intercept, histogram);
    }
    return;
  }

  if (masked) {
    this->MaskBits(file, plan.file_bytes, plan.file_size, bits, pixel_representation);
  }
  if (plan.flip) {
    Flip_Rows(file, plan.rows, static_cast<std::size_t>(plan.columns) * plan.file_size);
  }
  if (plan.rescale) {
    this->RescaleBuffer(slice.file, slice.frame, plan.file_type, plan.output_type, 1, 1,
                        file, output, plan.file_bytes);
  } else if (file != output) {
    std::memcpy(output, file, static_cast<std::size_t>(plan.file_bytes));
  }
  if (histogram != nullptr) {
    histogram->Count(reinterpret_cast<const uint16_t*>(output),
                     static_cast<std::size_t>(plan.output_bytes / 2));
  }
}

bool SeriesReader::Loaded_Statistics(Intensity_Statistics* statistics) {
  vtkImageData* image = this->GetOutput();
  vtkDataArray* scalars =
      image != nullptr ? image->GetPointData()->GetScalars() : nullptr;
  // Up to date: nothing set on the reader since its output was made, and the
  // voxels are the ones counted, unmodified.
  if (!counted_ || scalars == nullptr || this->GetMTime() > image->GetUpdateTime() ||
      scalars->GetVoidPointer(0) != counted_voxels_ ||
      scalars->GetMTime() != counted_time_) {
    return false;
  }
  *statistics = statistics_;
  return true;
}

bool SeriesReader::ReadOneFile(const char* filename, int idx,
                               unsigned char* buffer, vtkIdType bufferSize) {
  if (setting_up_) stock_read_ = true;
  return vtkDICOMReader::ReadOneFile(filename, idx, buffer, bufferSize);
}

// The stock delegated read, with the decode's outcome checked and the buffer
// never overrun.
bool SeriesReader::ReadFileDelegated(const char* filename, int,
                                     unsigned char* buffer, vtkIdType bufferSize) {
  gdcm::ImageReader reader;
  reader.SetFileName(filename);
  if (!reader.Read()) {
    vtkErrorMacro("The GDCM ImageReader could not read the image.");
    this->SetErrorCode(vtkErrorCode::FileFormatError);
    return false;
  }
  const gdcm::Image& image = reader.GetImage();
  const unsigned long length = image.GetBufferLength();
  if (length < static_cast<unsigned long>(bufferSize)) {
    vtkErrorMacro("The uncompressed image size is incorrect.");
    this->SetErrorCode(vtkErrorCode::FileFormatError);
    return false;
  }
  bool decoded = false;
  if (length == static_cast<unsigned long>(bufferSize)) {
    decoded = image.GetBuffer(reinterpret_cast<char*>(buffer));
  } else {
    std::vector<char> whole(length);
    decoded = image.GetBuffer(whole.data());
    if (decoded) std::memcpy(buffer, whole.data(), static_cast<std::size_t>(bufferSize));
  }
  if (!decoded) {
    vtkErrorMacro("GDCM could not decode the image in " << filename);
    this->SetErrorCode(vtkErrorCode::FileFormatError);
    return false;
  }
  return true;
}

bool SeriesReader::Integer_Intercept(int fileIdx, int frameIdx, int fileType,
                                     int outputType, int numFileComponents,
                                     int numComponents, int32_t* intercept) {
  // The same per-file (and per-frame) values the stock pass reads, with its
  // substitution of 1 for a zero slope.
  double slope = this->MetaData->Get(fileIdx, frameIdx, DC::RescaleSlope).AsDouble();
  const double shift =
      this->MetaData->Get(fileIdx, frameIdx, DC::RescaleIntercept).AsDouble();
  if (slope == 0.0) slope = 1.0;
  const bool simple = this->AutoRescale != 0 && Sixteen_Bit(fileType) &&
                      Sixteen_Bit(outputType) && numFileComponents == 1 &&
                      numComponents == 1 && slope == 1.0 &&
                      std::fabs(shift) <= 1073741824.0 && shift == std::trunc(shift);
  if (simple) *intercept = static_cast<int32_t>(shift);
  return simple;
}

void SeriesReader::RescaleBuffer(int fileIdx, int frameIdx, int fileType,
                                 int outputType, int numFileComponents,
                                 int numComponents, void* fileBuffer,
                                 void* outputBuffer, vtkIdType bufferSize) {
  int32_t intercept = 0;
  if (fileBuffer == outputBuffer &&
      Integer_Intercept(fileIdx, frameIdx, fileType, outputType, numFileComponents,
                        numComponents, &intercept)) {
    const vtkIdType count = bufferSize / 2;
    if (fileType == VTK_UNSIGNED_SHORT
            ? Rescale_In_Place<uint16_t>(outputType, fileBuffer, count, intercept)
            : Rescale_In_Place<int16_t>(outputType, fileBuffer, count, intercept)) {
      return;
    }
  }
  vtkDICOMReader::RescaleBuffer(fileIdx, frameIdx, fileType, outputType,
                                numFileComponents, numComponents, fileBuffer,
                                outputBuffer, bufferSize);
}

void SeriesReader::SetErrorCode(unsigned long code) {
  if (error_slot != nullptr && error_slot->reader == this) {
    error_slot->code = code;
    error_slot->set = true;
    return;
  }
  vtkDICOMReader::SetErrorCode(code);
}

void Load_Series(vtkDICOMReader* reader, const std::vector<std::string>& files) {
  auto names = vtkSmartPointer<vtkStringArray>::New();
  for (const std::string& file : files) {
    names->InsertNextValue(platform::Reader_Path(file));
  }
  reader->SetFileNames(names);
  // BottomUp (the reader's default, stated here because the model's frame
  // depends on it): image rows run bottom to top and the slices toward the
  // feet, so the grid's y and z axes are the patient's anterior and inferior.
  // The model stage's two half-turns negate y and z, which puts the model in
  // the patient's LPS axes. With FileNative rows it would come out upside down.
  // AutoRescale stays on (default): voxels are in Hounsfield units, the units
  // of the iso-value tables.
  reader->SetMemoryRowOrderToBottomUp();
  reader->Update();
}

}  // namespace orvex
