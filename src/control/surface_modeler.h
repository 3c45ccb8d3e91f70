// The object of one modeling run: what the read and model stages share. Its
// operations compose the stages every conversion uses (intake's series
// choice and reader, the extraction, the centred frame, the STL writer);
// what the call says of them comes from its Call_Listener.
#ifndef ORVEX_CONTROL_SURFACE_MODELER_H
#define ORVEX_CONTROL_SURFACE_MODELER_H

#include <cstdint>
#include <string>

#include <vtkSmartPointer.h>

class vtkDICOMReader;
class vtkImageData;

namespace orvex {

// One modeler per Orvex call, never shared or copied. The read stage fills the
// statistics and flags; the model stage reads them; Write_Log is the only
// writer of the run log.
class SurfaceModeler {
 public:
  SurfaceModeler() = default;
  SurfaceModeler(const SurfaceModeler&) = delete;
  SurfaceModeler& operator=(const SurfaceModeler&) = delete;

  // Read stage, then model stage, then the modeling-time lines.
  void Run_Modeling(std::string dicom_Path, std::string save_Path,
                    std::string file_Name, bool auto_Mode, int32_t set_value);

  // Loads the default series of the folder and measures its statistics.
  vtkSmartPointer<vtkDICOMReader> Read_Dicom(const char* dicom_Path);

  // Chooses the iso-value, extracts, centres and turns the surface and writes
  // the model file. Returns the copy of the loaded image.
  vtkSmartPointer<vtkImageData> Modeling_3D(
      vtkSmartPointer<vtkDICOMReader> reader, std::string save_Path,
      std::string file_Name, bool auto_Mode, int32_t set_value);

  // The automatic iso-value from the statistics and the compression flag.
  int32_t Choose_Iso_Value();

  // Appends one line to the run log; the first line of a call empties it.
  // Failures to open the file are silent: the line is lost, the call goes on.
  void Write_Log(const std::string& line);

  // Written by Read_Dicom before anything reads them.
  int32_t source_Max = 0;
  int32_t source_Min = 0;
  double source_Avg = 0.0;
  double source_StdDev = 0.0;
  // Keeps the model stage's image copy alive until the call ends.
  vtkSmartPointer<vtkImageData> result_Image;
  std::string log_Path;
  uint8_t log_Reset = 0;
  uint8_t compression_Dicom = 0;

  // The call's outcome, which the entry point reports. A series that loaded
  // only in part is never modelled to a file.
  uint8_t series_Incomplete = 0;
  int64_t model_Triangles = 0;  // triangles in the file this call wrote
};

// The iso-value step of the model stage: the automatic choice, or the caller's
// set_value taken as it is, announced either way.
int32_t Iso_Value_Step(SurfaceModeler& modeler, bool auto_Mode,
                       int32_t set_value);

// Console line: the text, a newline and a flush on standard output.
void Console_Line(const std::string& text);

// A number as the console and the run log show it: the stream's default
// notation (six significant digits), always with the C locale's decimal point.
std::string Number_Text(double value);

}  // namespace orvex

#endif  // ORVEX_CONTROL_SURFACE_MODELER_H
