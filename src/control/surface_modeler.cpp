#include "control/surface_modeler.h"

#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

#include <vtkDICOMReader.h>
#include <vtkImageData.h>

#include "platform/platform.h"

namespace orvex {

void Console_Line(const std::string& text) { std::cout << text << std::endl; }

std::string Number_Text(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

// Opened and closed for every line, so each line is on disk when this returns
// and no handle outlives it.
void SurfaceModeler::Write_Log(const std::string& line) {
  if (log_Reset == 1) {
    std::ofstream empty(log_Path, std::ios::out | std::ios::trunc);
  }
  {
    std::ofstream log(log_Path, std::ios::out | std::ios::app);
    log << line << '\n' << std::flush;
  }
  log_Reset = 0;
}

void SurfaceModeler::Run_Modeling(std::string dicom_Path, std::string save_Path,
                                  std::string file_Name, bool auto_Mode,
                                  int32_t set_value) {
  Console_Line("");
  Console_Line("");
  Console_Line("Read Dicom");
  Write_Log("Read Dicom: 23");

  vtkSmartPointer<vtkDICOMReader> reader = Read_Dicom(dicom_Path.c_str());

  const int64_t start = platform::Elapsed_Milliseconds();
  Console_Line("");
  Console_Line("");
  result_Image = Modeling_3D(reader, save_Path, file_Name, auto_Mode, set_value);
  const int64_t end = platform::Elapsed_Milliseconds();

  const int32_t seconds = static_cast<int32_t>((end - start) / 1000);
  const std::string line =
      "Modeling Processing Time : " + std::to_string(seconds) + "  sec";
  Console_Line(line);
  Write_Log(line);
}

}  // namespace orvex
