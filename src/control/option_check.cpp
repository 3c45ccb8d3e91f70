/*
 * Turns a conversion's options and output path into a format row, or into a Conversion_Error with
 * ORVEX_ERROR_ARGUMENT. The list that Output_Files gathers is handed to Check_Options, which tests
 * the fields in turn and stops at the first bad one, so a caller hears of one fault at a time.
 * Check_Output_Places runs last, on the path with an output and on the one without. Explicit
 * format codes go through the table near the end, which Format_Of_Code and Format_Code read in
 * opposite directions.
 */
#include "control/option_check.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "control/conversion.h"
#include "control/preview_stage.h"
#include "control/surface_modeler.h"
#include "surface/presets.h"

namespace orvex {
namespace {

// Being [[noreturn]] lets Check_Options go on after a failed test without a return, and lets
// Format_Of_Code end without one.
[[noreturn]] void Fail(orvex_status status, std::string message) {
  throw Conversion_Error{status, std::move(message)};
}

std::string Number(double value) { return Number_Text(value); }

}  // namespace

std::vector<Output_File> Output_Files(const orvex_convert_options& options,
                                      const std::string* output) {
  // The order matters to messages: Check_Output_Places names a later entry as the same file as an
  // earlier one, so a clash between preview and model is told of the preview.
  std::vector<Output_File> outputs;
  if (output != nullptr && options.split == 0) outputs.push_back({*output, "the model"});
  if (options.preview != nullptr && *options.preview != '\0') {
    outputs.push_back({options.preview, "the preview"});
  }
  // The array ends at a null pointer, and a null array means no other outputs.
  for (const char* const* other = options.other_outputs; other && *other; ++other) {
    outputs.push_back({*other, "the output"});
  }
  return outputs;
}

const Format_Row* Check_Options(const orvex_convert_options& o, const std::string* output,
                                const std::vector<Output_File>& outputs) {
  const Format_Row* format = nullptr;
  // NaN compares false with everything, so a test such as v < 0 || v > 1 would let it pass; each
  // bound on a floating-point field below is therefore paired with this one.
  const auto finite = [](double v) { return std::isfinite(v); };
  switch (o.extract) {
    case ORVEX_EXTRACT_DEFAULT:
    case ORVEX_EXTRACT_AUTO:
      break;
    case ORVEX_EXTRACT_ISO:
      if (!finite(o.iso)) Fail(ORVEX_ERROR_ARGUMENT, "the iso-value must be a number");
      break;
    case ORVEX_EXTRACT_RANGE:
      if (!finite(o.range[0]) || !finite(o.range[1])) {
        Fail(ORVEX_ERROR_ARGUMENT, "the range's ends must be numbers");
      }
      // Equal ends pass: 300 to 300 is a range of one value, while 300 to 200 is refused.
      if (o.range[0] > o.range[1]) {
        Fail(ORVEX_ERROR_ARGUMENT, "the range's lower end " + Number(o.range[0]) +
                                       " lies above its upper end " +
                                       Number(o.range[1]));
      }
      break;
    case ORVEX_EXTRACT_PRESET:
      // A null name is looked up as an empty one, since a std::string must not be built from a
      // null pointer; the message below does the same.
      if (Find_Preset(o.preset != nullptr ? o.preset : "") == nullptr) {
        std::string names;
        for (const Preset* p = Presets_Begin(); p != Presets_End(); ++p) {
          names += (names.empty() ? "" : ", ") + std::string(p->name);
        }
        Fail(ORVEX_ERROR_ARGUMENT,
             "no preset '" + std::string(o.preset != nullptr ? o.preset : "") +
                 "'; the presets are " + names);
      }
      break;
    default:
      Fail(ORVEX_ERROR_ARGUMENT, "unknown kind of extraction " +
                                     std::to_string(o.extract));
  }
  if (o.frame != ORVEX_FRAME_PATIENT && o.frame != ORVEX_FRAME_CENTRED) {
    Fail(ORVEX_ERROR_ARGUMENT, "unknown frame " + std::to_string(o.frame));
  }
  if (o.keep != ORVEX_KEEP_ALL && o.keep != ORVEX_KEEP_LARGEST) {
    Fail(ORVEX_ERROR_ARGUMENT, "unknown keep rule " + std::to_string(o.keep));
  }
  if (!finite(o.min_volume_mm3) || o.min_volume_mm3 < 0) {
    Fail(ORVEX_ERROR_ARGUMENT,
         "the minimum volume must be 0 or more, not " + Number(o.min_volume_mm3));
  }
  if (!finite(o.smooth) || o.smooth < 0 || o.smooth > 1) {
    Fail(ORVEX_ERROR_ARGUMENT, "the smoothing factor must lie in 0..1, not " + Number(o.smooth));
  }
  // The ends differ from the smoothing factor's: 1 keeps every triangle and passes, while 0 would
  // keep none and is refused.
  if (!finite(o.decimate) || o.decimate <= 0 || o.decimate > 1) {
    Fail(ORVEX_ERROR_ARGUMENT,
         "the share of triangles to keep must lie above 0 and at most 1, not " +
             Number(o.decimate));
  }
  if (!finite(o.max_error_mm) || o.max_error_mm < 0) {
    Fail(ORVEX_ERROR_ARGUMENT,
         "the error bound must be 0 (none) or more, not " + Number(o.max_error_mm));
  }
  Check_Preview_Options(o);
  if (!finite(o.hollow_mm) || o.hollow_mm < 0) {
    Fail(ORVEX_ERROR_ARGUMENT, "the wall thickness to hollow to must be 0 (none) or more, not " +
                                   Number(o.hollow_mm));
  }
  if (o.drain_holes < 0 || o.drain_holes > ORVEX_MAX_DRAIN_HOLES) {
    Fail(ORVEX_ERROR_ARGUMENT, "the number of drain holes must lie in 0.." +
                                   std::to_string(ORVEX_MAX_DRAIN_HOLES) + ", not " +
                                   std::to_string(o.drain_holes));
  }
  // hollow_mm is known to be finite and not negative by now, so this catches exactly 0, the value
  // for no hollowing.
  if (o.drain_holes > 0 && !(o.hollow_mm > 0)) {
    Fail(ORVEX_ERROR_ARGUMENT, "drain holes need a hollowed model: give a wall "
                               "thickness to hollow to as well");
  }
  // The diameter counts only when holes are asked for; with drain_holes at 0 any value here
  // passes, even NaN.
  if (o.drain_holes > 0 && (!finite(o.drain_diameter_mm) || o.drain_diameter_mm <= 0)) {
    Fail(ORVEX_ERROR_ARGUMENT,
         "the drain holes' diameter must lie above 0, not " + Number(o.drain_diameter_mm));
  }
  if ((o.fill_cavities != 0 || o.hollow_mm > 0) && o.close == 0) {
    Fail(ORVEX_ERROR_ARGUMENT, "filling cavities and hollowing work on closed "
                               "models: leave the surface closed");
  }
  // The null test on the array must stay ahead of any_of, which reads its elements.
  if (o.more_folder_count > 0 &&
      (o.more_folders == nullptr ||
       std::any_of(o.more_folders, o.more_folders + o.more_folder_count,
                   [](const char* folder) { return folder == nullptr; }))) {
    Fail(ORVEX_ERROR_ARGUMENT, "a further folder is a null pointer");
  }
  // Without a model file, format and ascii are not looked at, but the preview and the caller's
  // other outputs still need valid places.
  if (output == nullptr) {
    Check_Output_Places(outputs);
    return nullptr;
  }
  // A split conversion's output is a folder, which the structures' stage
  // checks; its files are STL unless a format is given.
  if (o.split != 0) {
    format = o.format == ORVEX_FORMAT_BY_EXTENSION ? &Format_Row_Of(Model_Format::kStl)
                                                   : &Format_Of_Code(o.format);
  } else if (o.format == ORVEX_FORMAT_BY_EXTENSION) {
    format = Format_Of_Path(*output);
    if (format == nullptr) {
      Fail(ORVEX_ERROR_ARGUMENT, "cannot tell the format of " + *output +
                                     ": its extension must be one of " +
                                     Format_Extensions());
    }
  } else {
    format = &Format_Of_Code(o.format);
  }
  // OBJ is text whatever is asked.
  const Model_Format written = format->format;
  // format is set on every path that gets here: each branch above either found a row or threw.
  if (o.ascii != 0 && (written == Model_Format::kPly || written == Model_Format::k3mf)) {
    Fail(ORVEX_ERROR_ARGUMENT, std::string("a ") + format->extension +
                                   " file is written in binary only: leave out ascii "
                                   "(it makes STL text; OBJ is text already)");
  }
  Check_Output_Places(outputs);
  // For a split conversion the row served only the checks above; the caller gets null, as it does
  // without an output.
  return o.split != 0 ? nullptr : format;
}

namespace {

// One row per format with a code of its own. ORVEX_FORMAT_BY_EXTENSION has no row, so a new format
// needs one here to work in both directions.
constexpr struct {
  int32_t code;
  Model_Format format;
} kFormatCodes[] = {{ORVEX_FORMAT_STL, Model_Format::kStl},
                    {ORVEX_FORMAT_OBJ, Model_Format::kObj},
                    {ORVEX_FORMAT_PLY, Model_Format::kPly},
                    {ORVEX_FORMAT_3MF, Model_Format::k3mf}};

}  // namespace

// ORVEX_FORMAT_BY_EXTENSION is refused like any unknown code, so callers must deal with it first,
// as Check_Options does.
const Format_Row& Format_Of_Code(int32_t code) {
  for (const auto& row : kFormatCodes) {
    if (row.code == code) return Format_Row_Of(row.format);
  }
  Fail(ORVEX_ERROR_ARGUMENT, "unknown format " + std::to_string(code));
}

// Unlike the way there, this does not throw: a format without a row gives
// ORVEX_FORMAT_BY_EXTENSION.
int Format_Code(Model_Format format) {
  for (const auto& row : kFormatCodes) {
    if (row.format == format) return row.code;
  }
  return ORVEX_FORMAT_BY_EXTENSION;
}

}  // namespace orvex
