// The one check of a conversion's options, made before any work: what the
// C interface's orvex_check_options tells and what every conversion runs
// first, so that the tool, the Python package and hosts refuse the same
// options with the same line.
#ifndef ORVEX_CONTROL_OPTION_CHECK_H
#define ORVEX_CONTROL_OPTION_CHECK_H

#include <string>
#include <vector>

#include "control/output_check.h"
#include "formats/model_file.h"
#include "orvex/convert.h"

namespace orvex {

// Every file a conversion with `options` writes, or its caller will: the
// model (`output`, unless null or the folder of a split conversion), the
// preview and the caller's other outputs.
std::vector<Output_File> Output_Files(const orvex_convert_options& options,
                                      const std::string* output);

// Checks `options` (every field set) for a conversion to `output` (null:
// to memory) whose files are `outputs`, reading nothing of the input.
// Returns the model file's format (null without one); throws
// Conversion_Error (ORVEX_ERROR_ARGUMENT) with a line that says what would
// work.
const Format_Row* Check_Options(const orvex_convert_options& options,
                                const std::string* output,
                                const std::vector<Output_File>& outputs);

// The format a code of the C interface names (ORVEX_FORMAT_STL to
// ORVEX_FORMAT_3MF); throws Conversion_Error (ORVEX_ERROR_ARGUMENT) for any
// other. Format_Code is the way back.
const Format_Row& Format_Of_Code(int32_t code);
int Format_Code(Model_Format format);

}  // namespace orvex

#endif  // ORVEX_CONTROL_OPTION_CHECK_H
