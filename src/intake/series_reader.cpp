#include "intake/series_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <vtkAbstractArray.h>
#include <vtkDICOMDictHash.h>
#include <vtkDICOMMetaData.h>
#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkInformation.h>
#include <vtkInformationVector.h>
#include <vtkObjectFactory.h>
#include <vtkPointData.h>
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

}  // namespace

vtkStandardNewMacro(SeriesReader);

int SeriesReader::RequestData(vtkInformation* request,
                              vtkInformationVector** inputVector,
                              vtkInformationVector* outputVector) {
  vtkInformation* info = outputVector->GetInformationObject(0);
  auto* image = vtkImageData::SafeDownCast(info->Get(vtkDataObject::DATA_OBJECT()));
  if (image != nullptr &&
      info->Has(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT())) {
    int extent[6];
    info->Get(vtkStreamingDemandDrivenPipeline::UPDATE_EXTENT(), extent);
    Provide_Scalars(image, extent, vtkImageData::GetScalarType(info),
                    vtkImageData::GetNumberOfScalarComponents(info));
  }
  return vtkDICOMReader::RequestData(request, inputVector, outputVector);
}

void SeriesReader::RescaleBuffer(int fileIdx, int frameIdx, int fileType,
                                      int outputType, int numFileComponents,
                                      int numComponents, void* fileBuffer,
                                      void* outputBuffer,
                                      vtkIdType bufferSize) {
  // The same per-file (and per-frame) values the stock pass reads, with its
  // substitution of 1 for a zero slope.
  double slope = this->MetaData->Get(fileIdx, frameIdx, DC::RescaleSlope).AsDouble();
  const double intercept =
      this->MetaData->Get(fileIdx, frameIdx, DC::RescaleIntercept).AsDouble();
  if (slope == 0.0) slope = 1.0;

  const bool stored_16 = fileType == VTK_UNSIGNED_SHORT || fileType == VTK_SHORT;
  const bool simple = this->AutoRescale != 0 && stored_16 &&
                      fileBuffer == outputBuffer && numFileComponents == 1 &&
                      numComponents == 1 && slope == 1.0 &&
                      std::fabs(intercept) <= 1073741824.0 &&
                      intercept == std::trunc(intercept);
  if (simple) {
    const vtkIdType count = bufferSize / 2;
    const auto whole = static_cast<int32_t>(intercept);
    const bool done =
        fileType == VTK_UNSIGNED_SHORT
            ? Rescale_In_Place<uint16_t>(outputType, fileBuffer, count, whole)
            : Rescale_In_Place<int16_t>(outputType, fileBuffer, count, whole);
    if (done) return;
  }
  vtkDICOMReader::RescaleBuffer(fileIdx, frameIdx, fileType, outputType,
                                numFileComponents, numComponents, fileBuffer,
                                outputBuffer, bufferSize);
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
