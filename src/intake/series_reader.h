// The series reader of the read stage: vtkDICOMReader, with the slices
// decoded on all cores and the intensity statistics taken as they load.
#ifndef ORVEX_INTAKE_SERIES_READER_H
#define ORVEX_INTAKE_SERIES_READER_H

#include <string>
#include <vector>

#include <vtkDICOMReader.h>
#include <vtkSmartPointer.h>
#include <vtkTimeStamp.h>

#include "intake/voxel_histogram.h"

class vtkImageData;

namespace orvex {

// Loads exactly the voxels vtkDICOMReader loads, in the same order and
// geometry, and records the same error code.
//
// - Slices on all cores. For a series of single-frame, single-sample files
//   (every CT series) the stock load sets up the output image, stopped
//   before its first file; this reader then reads the files on VTK's SMP
//   threads, each straight into its slice, through the stock file readers.
//   Each slice then gets the stock load's masking of unused high bits, row
//   flip and rescale in one pass while it is in cache. Any other series
//   loads the stock way.
// - Rescale. The stock pass turns every stored value into a double, applies
//   slope and intercept and converts back with clamping. With slope 1 and a
//   whole-number intercept on 16-bit single-component data the same result is
//   an integer addition and a clamp, which this reader does; every other case
//   goes through the stock pass.
// - Statistics. Loading 16-bit voxels this way, the reader counts each voxel
//   value (unless told not to: Set_Count_Voxels) and offers the statistics
//   vtkImageHistogramStatistics would report (see Loaded_Statistics).
// - Compressed slices are decoded by GDCM as in the stock reader, except that
//   a slice GDCM fails to decode counts as unreadable (the stock reader
//   ignores the failure and keeps whatever the buffer held), and a decoded
//   image longer than the slice is cut to it instead of overrunning it.
// - A large image gets memory meant for huge pages before the load fills it.
class SeriesReader : public vtkDICOMReader {
 public:
  static SeriesReader* New();
  vtkTypeMacro(SeriesReader, vtkDICOMReader);

  // The statistics of the voxels the last load produced, when that load
  // counted them and the output still holds them unchanged and up to date;
  // otherwise false, and the statistics filter must measure the image.
  bool Loaded_Statistics(Intensity_Statistics* statistics);

  // Whether a load counts the voxel values for Loaded_Statistics (default
  // on). A caller that will not ask for the statistics turns it off and
  // saves a pass over the voxels; the voxels loaded are the same.
  void Set_Count_Voxels(bool count) { count_voxels_ = count; }

 protected:
  SeriesReader() = default;
  ~SeriesReader() override = default;

  int RequestData(vtkInformation* request, vtkInformationVector** inputVector,
                  vtkInformationVector* outputVector) override;

  bool ReadOneFile(const char* filename, int idx, unsigned char* buffer,
                   vtkIdType bufferSize) override;

  bool ReadFileDelegated(const char* filename, int idx, unsigned char* buffer,
                         vtkIdType bufferSize) override;

  void RescaleBuffer(int fileIdx, int frameIdx, int fileType, int outputType,
                     int numFileComponents, int numComponents,
                     void* fileBuffer, void* outputBuffer,
                     vtkIdType bufferSize) override;

  // The file readers report failures here; while slices load on several
  // threads each slice keeps its own code, and they are applied in file
  // order afterwards, as the stock load would have set them.
  void SetErrorCode(unsigned long code) override;

 private:
  SeriesReader(const SeriesReader&) = delete;
  void operator=(const SeriesReader&) = delete;

  struct Slice;
  struct Plan;
  bool Plan_Slices(vtkInformation* info, Plan* plan);
  void Load_Slices(vtkImageData* image, Plan& plan);
  void Finish_Slice(const Plan& plan, const Slice& slice, unsigned char* file,
                    unsigned char* output, Voxel_Histogram* histogram);
  bool Integer_Intercept(int fileIdx, int frameIdx, int fileType, int outputType,
                         int numFileComponents, int numComponents,
                         int32_t* intercept);

  // Set while the stock load runs for its set-up only: a file it reads
  // nonetheless means it did the whole load itself.
  bool setting_up_ = false;
  bool stock_read_ = false;

  // The counted statistics and what they belong to.
  bool count_voxels_ = true;
  bool counted_ = false;
  Intensity_Statistics statistics_;
  void* counted_voxels_ = nullptr;
  vtkMTimeType counted_time_ = 0;
};

// Loads `files` (slice paths as listed) with `reader` (a SeriesReader, or
// any vtkDICOMReader) as one image, in Hounsfield units where the files
// rescale to them. The load's outcome is in the reader's error code: a slice
// cut short loads in part and only sets it.
void Load_Series(vtkDICOMReader* reader, const std::vector<std::string>& files);

}  // namespace orvex

#endif  // ORVEX_INTAKE_SERIES_READER_H
