// The exported entry point: one call is one complete modeling run.
#include "orvex.h"

#include <atomic>

#include <vtkImageData.h>
#include <vtkObject.h>

#include "control/surface_modeler.h"
#include "platform/platform.h"

namespace {

// The caller's status pointer is kept and never dereferenced; with a null
// pointer the cell points at a library-owned integer.
int own_status = 0;
std::atomic<int*> status_Cell{nullptr};

const char* const kInternalError =
    "Modeling stopped by an internal error: no model written";

}  // namespace

bool Orvex(std::string dicom_Path, std::string save_Path, std::string file_Name,
           bool auto_Mode, int set_value, int* status) {
  // Process-wide and left off: toolkit messages never reach the host's console.
  vtkObject::GlobalWarningDisplayOff();
  status_Cell.store(status != nullptr ? status : &own_status);

  orvex::SurfaceModeler modeler;
  try {
    const int64_t start = orvex::platform::Elapsed_Milliseconds();
    const std::string folder = save_Path + "/";
    orvex::platform::Make_Folder(save_Path);
    modeler.log_Path = folder + "logFile.txt";
    modeler.log_Reset = 1;

    modeler.Run_Modeling(dicom_Path, folder, file_Name, auto_Mode, set_value);

    const int64_t end = orvex::platform::Elapsed_Milliseconds();
    const int32_t seconds = static_cast<int32_t>((end - start) / 1000);
    const std::string line = "3D Modeling Total Processing Time : " +
                             std::to_string(seconds) + "  sec";
    orvex::Console_Line(line);
    modeler.Write_Log(line);
    return modeler.model_Triangles > 0;
  } catch (...) {
    // An exception must not unwind into the host. The model file is only ever
    // replaced by a complete one, so nothing half-written is left behind.
    modeler.result_Image = nullptr;
    try {
      orvex::Console_Line(kInternalError);
      modeler.Write_Log(kInternalError);
    } catch (...) {
    }
    return false;
  }
}
