// Where the outputs of a call may be written: checked before any work, so
// that a refused call writes nothing, and no output ever replaces another
// output of the same call or a file of its input.
#ifndef ORVEX_CONTROL_OUTPUT_CHECK_H
#define ORVEX_CONTROL_OUTPUT_CHECK_H

#include <string>
#include <vector>

#include "intake/folder_scan.h"

namespace orvex {

// One file a call writes, and what it is to a person: "the model", "the
// output" (another file the caller writes), "the run log".
struct Output_File {
  std::string path;
  const char* role;
};

// The folder that `path` lies in, as written: "." for a bare name.
std::string Folder_Of(const std::string& path);

// Each output's folder exists and can be written in (as far as access(2)
// can tell before writing), no output is a folder, and no two outputs are
// the same file however spelled (platform::Same_File). Throws
// Conversion_Error (ORVEX_ERROR_ARGUMENT) with a line that says what would
// work.
void Check_Output_Places(const std::vector<Output_File>& outputs);

// The input's DICOM files, as the scan found them: the slices of every
// series and the damaged files. Outputs are refused where they are one of
// these files (the same device and inode, so hard and symbolic links
// count); other files of the folder (an earlier model or report, notes) may
// be replaced as any output may. Throws Conversion_Error as above.
void Refuse_Writing_Over_Input(const std::vector<Folder_Entry>& scan,
                               const std::vector<Output_File>& outputs);

// The same for the Orvex call, which must know before its first run-log
// line: the index in `outputs` of the first that is a DICOM file of
// `folder` (its entries as the call's read stage lists them), or -1. Only
// the entries that are the same file as an output are read.
int Output_Over_Input(const std::string& folder,
                      const std::vector<Output_File>& outputs);

}  // namespace orvex

#endif  // ORVEX_CONTROL_OUTPUT_CHECK_H
