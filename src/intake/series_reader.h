// The series reader of the read stage: vtkDICOMReader, with the image memory
// and the rescale pass made faster for the common CT case.
#ifndef ORVEX_INTAKE_SERIES_READER_H
#define ORVEX_INTAKE_SERIES_READER_H

#include <string>
#include <vector>

#include <vtkDICOMReader.h>
#include <vtkSmartPointer.h>

namespace orvex {

// Loads exactly the voxels vtkDICOMReader loads.
// - The stock rescale pass turns every stored value into a double, applies
//   slope and intercept and converts back with clamping. With slope 1 and a
//   whole-number intercept on 16-bit single-component data the same result is
//   an integer addition and a clamp, which this reader does; every other case
//   goes through the stock pass.
// - A large image gets memory meant for huge pages before the stock load
//   fills it (the load reuses scalars of the right type and size).
class SeriesReader : public vtkDICOMReader {
 public:
  static SeriesReader* New();
  vtkTypeMacro(SeriesReader, vtkDICOMReader);

 protected:
  SeriesReader() = default;
  ~SeriesReader() override = default;

  int RequestData(vtkInformation* request, vtkInformationVector** inputVector,
                  vtkInformationVector* outputVector) override;

  void RescaleBuffer(int fileIdx, int frameIdx, int fileType, int outputType,
                     int numFileComponents, int numComponents,
                     void* fileBuffer, void* outputBuffer,
                     vtkIdType bufferSize) override;

 private:
  SeriesReader(const SeriesReader&) = delete;
  void operator=(const SeriesReader&) = delete;
};

// Loads `files` (slice paths as listed) with `reader` (a SeriesReader, or
// any vtkDICOMReader) as one image, in Hounsfield units where the files
// rescale to them. The load's outcome is in the reader's error code: a slice
// cut short loads in part and only sets it.
void Load_Series(vtkDICOMReader* reader, const std::vector<std::string>& files);

}  // namespace orvex

#endif  // ORVEX_INTAKE_SERIES_READER_H
