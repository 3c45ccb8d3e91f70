// The exported entry point: one call is one complete modeling run.
#include "orvex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <vtkImageData.h>

#include "control/output_check.h"
#include "control/quiet_dependencies.h"
#include "control/surface_modeler.h"
#include "platform/platform.h"

namespace {

// The caller's status pointer is kept and never dereferenced; with a null
// pointer the cell points at a library-owned integer.
int own_status = 0;
std::atomic<int*> status_Cell{nullptr};

const char* const kInternalError =
    "Modeling stopped by an internal error: no model written";
const char* const kInternalErrorAfterWrite =
    "Modeling stopped by an internal error: model written";
// A call whose model or run log would replace a DICOM file of its input (a
// slice's name, or a link to one) writes nothing at all and says which, by
// the output's index in the check.
const char* const kOverInput[] = {
    "Model file would replace a DICOM file of the input: nothing written",
    "Run log would replace a DICOM file of the input: nothing written"};
const char* const kEarlierRemoved = "Earlier model removed";
const char* const kEarlierKept = "Earlier model could not be removed";

// Hosts learn the outcome from the presence of the model file, so a call
// that writes no model leaves none under its name: a model of an earlier
// call would be taken for this one's. Says so when there was one; a folder
// of that name is no model and is left alone.
void Remove_Earlier_Model(orvex::SurfaceModeler& modeler,
                          const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  const char* line =
      ::unlink(path.c_str()) == 0 || errno == ENOENT ? kEarlierRemoved
                                                      : kEarlierKept;
  orvex::Console_Line(line);
  modeler.Write_Log(line);
}

}  // namespace

bool Orvex(std::string dicom_Path, std::string save_Path, std::string file_Name,
           bool auto_Mode, int set_value, int* status) {
  // Standard error holds the skip notices alone.
  orvex::Quiet_Dependencies();
  status_Cell.store(status != nullptr ? status : &own_status);

  orvex::SurfaceModeler modeler;
  const std::string folder = save_Path + "/";
  const std::string model_path = folder + file_Name + ".stl";
  try {
    // Known before the run log's first line, which would be written over it.
    const int over = orvex::Output_Over_Input(
        dicom_Path, {{model_path, "the model"}, {folder + "logFile.txt", "the run log"}});
    if (over >= 0) {
      orvex::Console_Line(kOverInput[over]);
      return false;
    }
    const int64_t start = orvex::platform::Elapsed_Milliseconds();
    orvex::platform::Make_Folder(save_Path);
    modeler.log_Path = folder + "logFile.txt";
    modeler.log_Reset = 1;

    modeler.Run_Modeling(dicom_Path, folder, file_Name, auto_Mode, set_value);
    if (modeler.model_Triangles == 0) Remove_Earlier_Model(modeler, model_path);

    const int64_t end = orvex::platform::Elapsed_Milliseconds();
    const int32_t seconds = static_cast<int32_t>((end - start) / 1000);
    const std::string line = "3D Modeling Total Processing Time : " +
                             std::to_string(seconds) + "  sec";
    orvex::Console_Line(line);
    modeler.Write_Log(line);
    return modeler.model_Triangles > 0;
  } catch (...) {
    // An exception must not unwind into the host. The model file is only ever
    // replaced by a complete one, so nothing half-written is left behind; the
    // line and the result say whether this call's model is in place.
    modeler.result_Image = nullptr;
    const bool written = modeler.model_Triangles > 0;
    try {
      const char* line = written ? kInternalErrorAfterWrite : kInternalError;
      orvex::Console_Line(line);
      modeler.Write_Log(line);
      if (!written) Remove_Earlier_Model(modeler, model_path);
    } catch (...) {
    }
    return written;
  }
}
