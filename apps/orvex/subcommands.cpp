// orvex series and orvex convert: the C interface on the command line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "orvex/convert.h"

namespace {

// The command is named in the hint because each subcommand has a help text of its own.
int Usage_Error(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "orvex: %s (try orvex %s --help)\n", message.c_str(),
               command.c_str());
  return 2;
}

// Exit status of a failed conversion: the caller's mistakes are usage
// errors, everything else means no model.
int Exit_Status(orvex_status status) {
  return status == ORVEX_ERROR_ARGUMENT ? 2 : 1;
}

// The library's last message whole: its fixed buffers cut a long one (the
// list of a folder's series).
std::string Last_Message() {
  // The first call, with no buffer, returns the length; one more character leaves room for the
  // terminating null. The second call fills the buffer, and resizing to its result drops that null
  // again. The JSON helpers in this file use the same two steps.
  std::string text(orvex_last_message(nullptr, 0) + 1, '\0');
  text.resize(orvex_last_message(text.data(), text.size()));
  return text;
}

// Measures with a first call and fills with a second, as Last_Message does, so a report of any
// length comes out whole.
std::string Json_Of_Report(const orvex_report& report) {
  std::string text(orvex_report_json(&report, nullptr, 0) + 1, '\0');
  text.resize(orvex_report_json(&report, text.data(), text.size()));
  return text;
}

// ---------------------------------------------------------------------------
// orvex series

std::string Flags_Of(const orvex_series& s) {
  // Short flags are joined by commas and the free-text notes follow after a semicolon, as in
  // "tilted, not in HU; some note". With nothing to tell the string stays empty, and Print_Table
  // then leaves out the line.
  std::string flags;
  const auto add = [&](const char* flag) {
    flags += (flags.empty() ? "" : ", ") + std::string(flag);
  };
  // The sign of the tilt does not matter, and less than a hundredth of a degree counts as none.
  if (std::fabs(s.tilt_deg) >= 0.01) add("tilted");
  if (s.uneven_spacing) add("uneven spacing");
  if (!s.hounsfield) add("not in HU");
  if (s.notes[0] != '\0') {
    flags += (flags.empty() ? "" : "; ") + std::string(s.notes);
  }
  return flags;
}

// Prints one row per series, with its flags on an indented line below where it has any. The widths
// in the heading's format and in the row's format must be changed together, or the columns no
// longer line up; the row's leading "%s " holds the star and matches the heading's two spaces.
void Print_Table(const orvex_series* list, size_t count) {
  std::printf("  %7s %6s %9s %-20s %6s %-4s %-30s %s\n", "NUMBER", "SLICES",
              "SIZE", "SPACING MM (X Y Z)", "TILT", "MOD", "DESCRIPTION", "UID");
  for (size_t i = 0; i < count; ++i) {
    const orvex_series& s = list[i];
    char size[32], spacing[64], number[16];
    std::snprintf(size, sizeof size, "%dx%d", s.columns, s.rows);
    // Three significant digits keep the column narrow: 0.48828 is shown as 0.488.
    std::snprintf(spacing, sizeof spacing, "%.3g %.3g %.3g", s.spacing_mm[0],
                  s.spacing_mm[1], s.spacing_mm[2]);
    // A series without a number gets a dash, since 0 would read as a real series number.
    if (s.has_number) std::snprintf(number, sizeof number, "%d", s.number);
    else std::snprintf(number, sizeof number, "-");
    std::printf("%s %7s %6d %9s %-20s %6.2f %-4s %-30s %s\n",
                s.is_default ? "*" : " ", number, s.slices, size, spacing,
                s.tilt_deg, s.modality, s.description, s.uid);
    const std::string flags = Flags_Of(s);
    if (!flags.empty()) std::printf("          (%s)\n", flags.c_str());
  }
  std::printf("* the series a conversion reads unless --series names another\n");
}

int Run_Series(const std::string& folder, bool json) {
  orvex_series* list = nullptr;
  size_t count = 0;
  char message[512];
  // An empty folder listing can still come back as ORVEX_OK with a count of zero, which is why
  // success and emptiness are tested apart below.
  const orvex_status status =
      orvex_list_series(folder.c_str(), &list, &count, message, sizeof message);
  if (status != ORVEX_OK) {
    // The local buffer holds 512 bytes at most, so the text is fetched again at full length.
    std::fprintf(stderr, "orvex: %s\n", Last_Message().c_str());
    return Exit_Status(status);
  }
  // With --json the array is printed even for a count of zero, so a program reading standard
  // output still gets JSON; the complaint goes to standard error and the status is 1.
  if (json) {
    std::string text(orvex_series_json(list, count, nullptr, 0) + 1, '\0');
    text.resize(orvex_series_json(list, count, text.data(), text.size()));
    std::printf("%s\n", text.c_str());
  } else if (count > 0) {
    Print_Table(list, count);
  }
  // The list is released before the empty case returns; from here on only count is used, which is
  // a plain local.
  orvex_free_series(list);
  if (count == 0) {
    std::fprintf(stderr, "orvex: no readable DICOM series in %s\n",
                 folder.c_str());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// orvex convert

struct Convert_Arguments {
  // Empty where not given: the library's defaults then hold.
  std::string folder, output, series, range, preset, frame;
  // The words for keep and format are checked by the parser when given, so Run_Convert can match
  // them against its tables without an error branch.
  std::string keep, report, structures, label_table, format;
  // The numeric options as typed; read through kNumberOptions.
  std::string iso, min_volume, smooth, decimate, max_error, hollow, drain_diameter;
  std::string drain_holes;
  // Filled by Run_Subcommand after parsing, with the dashes included ("--iso"). It tells an option
  // given with empty text from one left out: the first is refused as not a number, the second
  // keeps the library's default.
  std::set<std::string> given;  // the long names of the options given
  std::vector<std::string> also;  // further folders of the series
  bool automatic = false, ascii = false, quiet = false, split = false;
  std::string preview, views;
  // 0 where not given. Run_Convert passes it on only together with a preview file.
  int preview_size = 0;
    bool no_close = false, fill_cavities = false;
  bool allow_self_intersections = false;
};

// Accepts the text only when strtod consumes all of it and the result is finite, so "12mm", "",
// "nan" and "inf" are refused, and so is "1e999", which sets errno. *value is written even on
// failure; a caller must not use it after false.
bool Parse_Number(const std::string& text, double* value) {
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return !text.empty() && end != text.c_str() && *end == '\0' && errno == 0 &&
         std::isfinite(*value);
}

// The numeric options of convert: what each takes, for the one line that
// refuses text that is not a number, and where its value goes. Their ranges
// are the library's to check (orvex_check_options), with every other
// option's.
struct Number_Option {
  const char* name;
  // Pointers to members let one loop serve every row: the first picks the typed text out of
  // Convert_Arguments, the second the double it fills in the options.
  std::string Convert_Arguments::*text;
  double orvex_convert_options::*value;
  const char* takes;
};
// Each name must also be registered with convert in Run_Subcommand, because the loop there looks
// up every row by name and CLI11 throws for a name it does not know. A new option whose value is a
// double needs a row here, a text field and that registration.
const Number_Option kNumberOptions[] = {
    {"--iso", &Convert_Arguments::iso, &orvex_convert_options::iso, "a number of HU"},
    {"--min-volume", &Convert_Arguments::min_volume, &orvex_convert_options::min_volume_mm3,
     "a number of mm3"},
    {"--smooth", &Convert_Arguments::smooth, &orvex_convert_options::smooth, "a number"},
    {"--decimate", &Convert_Arguments::decimate, &orvex_convert_options::decimate,
     "a number"},
    {"--max-error", &Convert_Arguments::max_error, &orvex_convert_options::max_error_mm,
     "a number of mm"},
    {"--hollow", &Convert_Arguments::hollow, &orvex_convert_options::hollow_mm,
     "a number of mm"},
    {"--drain-diameter", &Convert_Arguments::drain_diameter,
     &orvex_convert_options::drain_diameter_mm, "a number of mm"},
};

// Sets the options given; false with the line to print for the first that
// is not a number.
bool Read_Numbers(const Convert_Arguments& a, orvex_convert_options* options,
                  std::string* error) {
  // The table's order decides which bad value is reported first, not the order on the command
  // line.
  for (const Number_Option& o : kNumberOptions) {
    // A skipped option leaves its field as orvex_convert_options_init set it.
    if (a.given.count(o.name) == 0) continue;
    const std::string& text = a.*o.text;
    if (!Parse_Number(text, &(options->*o.value))) {
      *error = std::string(o.name) + " takes " + o.takes + ", not '" + text + "'";
      return false;
    }
  }
  // Handled apart from the table because its field is a 32-bit integer and the table's pointers
  // reach doubles. The text is read as a double first, so "3" and "3.0" both give 3 while "2.5" is
  // refused. A count such as 1e12 is clamped to 2147483647 before the cast, since converting a
  // double outside the integer's range is undefined.
  if (a.given.count("--drain-holes") > 0) {
    double holes = 0;
    if (!Parse_Number(a.drain_holes, &holes) || holes != std::floor(holes)) {
      *error = "--drain-holes takes a whole number, not '" + a.drain_holes + "'";
      return false;
    }
    // Any count beyond the field's reach is as far out of range as its end.
    options->drain_holes = static_cast<int32_t>(std::clamp<double>(holes, INT32_MIN, INT32_MAX));
  }
  return true;
}

// A bar on standard error while the work is long enough to watch: drawn
// after half a second, at most ten times a second.
struct Progress_Bar {
  // Set when the bar is constructed, so the bar must be created right before the work it times.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Read only once shown is true, by which time Tell has set it.
  std::chrono::steady_clock::time_point drawn;
  bool shown = false;

  // Static so that it fits a plain C callback; the bar itself arrives through data, which must
  // point to a live Progress_Bar for the whole conversion.
  static int Tell(double fraction, const char* stage, void* data) {
    auto* bar = static_cast<Progress_Bar*>(data);
    const auto now = std::chrono::steady_clock::now();
    // A fraction of 1.0 passes the tenth-of-a-second limit, so the bar can end full instead of
    // stopping at the last drawn step. It does not pass the half-second wait: a short run draws
    // nothing at all.
    if (now - bar->start < std::chrono::milliseconds(500) ||
        (bar->shown && now - bar->drawn < std::chrono::milliseconds(100) &&
         fraction < 1.0)) {
      return 0;
    }
    constexpr int kWidth = 30;
    // The two precisions add up to kWidth, so the bar keeps its length: a fraction of 0.5 prints
    // 15 hashes, 15 dots and 50%. Both literals are 30 characters long and must grow with kWidth.
    // The leading carriage return redraws over the previous bar.
    const int filled = static_cast<int>(fraction * kWidth);
    std::fprintf(stderr, "\r[%.*s%.*s] %3d%% %-8s", filled,
                 "##############################", kWidth - filled,
                 "..............................",
                 static_cast<int>(fraction * 100), stage);
    // The line has no newline, so it is flushed by hand to appear at once.
    std::fflush(stderr);
    bar->shown = true;
    bar->drawn = now;
    return 0;
  }
  // Returns to the start of the line and erases it, so that the next message does not land behind
  // the bar's remains. Nothing is sent when no bar was drawn, which keeps escape codes out of a
  // redirected standard error.
  void Clear() {
    if (shown) std::fprintf(stderr, "\r\033[K");
  }
};

void Print_Notice(const char* line, void*) { std::fprintf(stderr, "%s\n", line); }

// Builds the text for standard output from the report, so it tells what the library did rather
// than what was asked. Label maps take the early return, as they have no HU value or range to
// show; other models get the main line and then a line for each extra step that applies. The text
// comes back without a final newline, which the caller adds.
std::string Summary(const Convert_Arguments& a, const orvex_report& r) {
  char text[512];
  if (r.extract == ORVEX_EXTRACT_LABELS) {
    const size_t count = orvex_structure_count(r.structures);
    std::snprintf(text, sizeof text,
                  "Wrote %s: %zu structure%s, %lld triangles, %s, %lld component%s, %.1f mm3 "
                  "(patient frame)",
                  a.output.c_str(), count, count == 1 ? "" : "s",
                  static_cast<long long>(r.triangles), r.closed ? "closed" : "open",
                  static_cast<long long>(r.components), r.components == 1 ? "" : "s",
                  r.volume_mm3);
    std::string line = text;
    if (r.notes[0] != '\0') line += std::string("\n  not a closed 2-manifold: ") + r.notes;
    return line;
  }
  std::string what;
  // A preset's name comes first, then the row the automatic choice used; with neither, the kind of
  // extraction says whether one value or two follow. A range of -200 to 300 ends up as "(range
  // -200..300 HU, patient frame)".
  if (r.preset[0] != '\0') {
    what = std::string(r.preset) + " preset";
  } else if (r.table_row[0] != '\0') {
    what = std::string("automatic, ") + r.table_row;
  } else {
    what = r.extract == ORVEX_EXTRACT_ISO ? "iso-value" : "range";
  }
  char values[96];
  if (r.extract == ORVEX_EXTRACT_ISO) {
    std::snprintf(values, sizeof values, "%g HU", r.iso);
  } else {
    std::snprintf(values, sizeof values, "%g..%g HU", r.range[0], r.range[1]);
  }
  std::snprintf(text, sizeof text,
                "Wrote %s: %lld triangles, %s, %lld component%s, %.1f mm3 "
                "(%s %s, %s frame)",
                a.output.c_str(), static_cast<long long>(r.triangles),
                r.closed ? "closed" : "open", static_cast<long long>(r.components),
                r.components == 1 ? "" : "s", r.volume_mm3, what.c_str(), values,
                r.frame == ORVEX_FRAME_CENTRED ? "centred" : "patient");
  std::string line = text;
  // Shown whenever filling was asked for, so a model without cavities says "0 cavities filled, 0.0
  // mm3 added" instead of leaving the user to wonder.
  if (r.fill_cavities != 0) {
    std::snprintf(text, sizeof text, "\n  %lld cavit%s filled, %.1f mm3 added",
                  static_cast<long long>(r.cavities_filled),
                  r.cavities_filled == 1 ? "y" : "ies", r.volume_filled_mm3);
    line += text;
  }
  // A wall thickness above zero means hollowing was asked for; hollowed then tells whether any of
  // it took place, and the wording changes with it.
  if (r.hollow_mm > 0) {
    std::snprintf(text, sizeof text,
                  "\n  %s to walls of %g mm, %d drain hole%s, %lld closed cavit%s",
                  r.hollowed ? "hollowed" : "nothing thick enough to hollow",
                  r.hollow_mm, r.drain_holes, r.drain_holes == 1 ? "" : "s",
                  static_cast<long long>(r.cavities), r.cavities == 1 ? "y" : "ies");
    line += text;
  }
  if (r.notes[0] != '\0') line += std::string("\n  ") + r.notes;
  if (!a.preview.empty()) line += "\nWrote the preview " + a.preview;
  return line;
}

// ---------------------------------------------------------------------------
// orvex structures

int Run_Structures(const std::string& path, const std::string& table, bool json) {
  // Lists a label map's structures as a table or as JSON. The list belongs to this function from
  // the successful call until orvex_free_structures.
  orvex_structures* list = nullptr;
  char message[1024];
  const orvex_status status = orvex_list_structures(
      path.c_str(), table.empty() ? nullptr : table.c_str(), &list, message, sizeof message);
  if (status != ORVEX_OK) {
    std::fprintf(stderr, "orvex: %s\n", message);
    return Exit_Status(status);
  }
  if (json) {
    std::string text(orvex_structures_json(list, nullptr, 0) + 1, '\0');
    text.resize(orvex_structures_json(list, text.data(), text.size()));
    std::printf("%s\n", text.c_str());
  } else {
    std::printf("%7s  %-32s %-11s %10s %14s\n", "VALUE", "NAME", "COLOUR", "VOXELS",
                "VOLUME MM3");
    for (size_t i = 0; i < orvex_structure_count(list); ++i) {
      const orvex_structure& s = *orvex_structure_at(list, i);
      char colour[16];
      // Two hex digits per channel: red 255, green 0 and blue 16 print as #ff0010.
      std::snprintf(colour, sizeof colour, "#%02x%02x%02x", s.color[0], s.color[1], s.color[2]);
      std::printf("%7lld  %-32s %-11s %10lld %14.1f\n", static_cast<long long>(s.value),
                  s.name, colour, static_cast<long long>(s.voxels), s.voxel_volume_mm3);
    }
  }
  // Read before the list is released, because the test for an empty map comes after it.
  const size_t count = orvex_structure_count(list);
  orvex_free_structures(list);
  if (count == 0) {
    std::fprintf(stderr, "orvex: %s holds no structure\n", path.c_str());
    return 1;
  }
  return 0;
}

int Run_Convert(const Convert_Arguments& a) {
  // Starts from the library's defaults and overwrites what was given. The options hold bare
  // pointers into a, also and report_file, so all of these must stay alive and unchanged until
  // orvex_convert returns.
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  if (!a.series.empty()) options.series = a.series.c_str();
  std::vector<const char*> also;
  for (const std::string& folder : a.also) also.push_back(folder.c_str());
  // Taken after the last push_back, since a growing vector moves its storage and would leave this
  // pointer dangling.
  options.more_folders = also.data();
  options.more_folder_count = also.size();
  // The parser lets at most one of --range, --preset, --auto and --iso through, so the order of
  // these branches does not decide between them. With none given, extract keeps its initial value,
  // which the notice after the conversion looks for.
  if (!a.range.empty()) {
    // LOWER..UPPER, or LOWER:UPPER; the lower end may be negative.
    size_t split = a.range.find("..", 1), width = 2;
    // Both searches start at the second character, so the lower end cannot be empty: ":300" finds
    // no separator and is refused. "-200..300" splits at 4 with a width of 2 into "-200" and
    // "300"; "-200:300" splits at the same place with a width of 1.
    if (split == std::string::npos) split = a.range.find(':', 1), width = 1;
    if (split == std::string::npos ||
        !Parse_Number(a.range.substr(0, split), &options.range[0]) ||
        !Parse_Number(a.range.substr(split + width), &options.range[1])) {
      return Usage_Error("convert", "--range needs LOWER..UPPER or LOWER:UPPER, two "
                                    "numbers, not '" + a.range + "'");
    }
    options.extract = ORVEX_EXTRACT_RANGE;
  } else if (!a.preset.empty()) {
    options.extract = ORVEX_EXTRACT_PRESET;
    options.preset = a.preset.c_str();
  } else if (a.automatic) {
    options.extract = ORVEX_EXTRACT_AUTO;
  } else if (a.given.count("--iso") > 0) {
    options.extract = ORVEX_EXTRACT_ISO;
  }
  std::string error;
  if (!Read_Numbers(a, &options, &error)) return Usage_Error("convert", error);
  static constexpr struct {
    const char* name;
    int32_t orvex_convert_options::*field;
    int32_t value;
  } kChoices[] = {{"patient", &orvex_convert_options::frame, ORVEX_FRAME_PATIENT},
                  {"centred", &orvex_convert_options::frame, ORVEX_FRAME_CENTRED},
                  {"all", &orvex_convert_options::keep, ORVEX_KEEP_ALL},
                  {"largest", &orvex_convert_options::keep, ORVEX_KEEP_LARGEST}};
  // One loop serves both options because no word belongs to both. An option left out is an empty
  // string, matches no row and keeps the library's default.
  for (const auto& c : kChoices) {
    if (a.frame == c.name || a.keep == c.name) options.*c.field = c.value;
  }
  if (a.ascii) options.ascii = 1;
  if (a.no_close) options.close = 0;
  if (a.fill_cavities) options.fill_cavities = 1;
  // The report is this tool's file: the library checks it with the model,
  // before any work.
  const char* report_file[] = {a.report.c_str(), nullptr};
  // "-" means standard output, so there is no file for the library to check. The array ends with a
  // null pointer, which marks its end as no count is passed.
  if (!a.report.empty() && a.report != "-") options.other_outputs = report_file;
  if (!a.structures.empty()) options.structures = a.structures.c_str();
  if (!a.label_table.empty()) options.label_table = a.label_table.c_str();
  if (a.split) options.split = 1;
  static constexpr struct {
    const char* name;
    orvex_format format;
  } kFormats[] = {{"stl", ORVEX_FORMAT_STL}, {"obj", ORVEX_FORMAT_OBJ},
                  {"ply", ORVEX_FORMAT_PLY}, {"3mf", ORVEX_FORMAT_3MF}};
  // An empty format matches nothing, which leaves the choice to the output's extension.
  for (const auto& f : kFormats) {
    if (a.format == f.name) options.format = f.format;
  }
  if (!a.preview.empty()) {
    options.preview = a.preview.c_str();
    options.preview_views = a.views.c_str();
    options.preview_size = a.preview_size;
  }
  if (a.allow_self_intersections) options.allow_self_intersections = 1;
  if (!a.quiet) {
    options.log = &Print_Notice;
  }
  Progress_Bar bar;
  // The bar needs a terminal: in a log file its carriage returns would pile up on one long line.
  if (!a.quiet && ::isatty(STDERR_FILENO)) {
    options.progress = &Progress_Bar::Tell;
    options.progress_data = &bar;
  }
  orvex_report report;
  // Initialised before the call because the report is read afterwards and released with
  // orvex_report_free at the end.
  orvex_report_init(&report);
  const orvex_status status =
      orvex_convert(a.folder.c_str(), a.output.c_str(), &options, &report);
  // Comes before every message below, on success and on failure alike, so that each starts on a
  // clean line.
  bar.Clear();
  // The notice is of a threshold: a label map's structures need none.
  const bool threshold = status == ORVEX_OK ? report.extract != ORVEX_EXTRACT_LABELS
                                            : status != ORVEX_ERROR_ARGUMENT &&
                                                  std::filesystem::is_directory(a.folder);
  if (options.extract == ORVEX_EXTRACT_DEFAULT && !a.quiet && threshold) {
    const char* name = nullptr;
    double lower = 0, upper = 0;
    // Preset 0 is the one named as the default; its name and limits come from the library, so the
    // notice follows any change there.
    orvex_preset(0, &name, &lower, &upper);
    std::fprintf(stderr,
                 "orvex: nothing was chosen to extract (--iso, --range, "
                 "--preset or --auto): the %s preset, %g..%g HU\n",
                 name, lower, upper);
  }
  if (status != ORVEX_OK) {
    std::fprintf(stderr, "orvex: %s\n", Last_Message().c_str());
    return Exit_Status(status);
  }
  const std::string summary = Summary(a, report);
  int exit_status = 0;
  // With "-" the JSON is all that goes to standard output, so it can be piped on; the summary is
  // left out even without --quiet.
  if (a.report == "-") {
    std::printf("%s\n", Json_Of_Report(report).c_str());
  } else {
    char message[512];
    if (!a.report.empty() &&
        orvex_write_report(&report, a.report.c_str(), message, sizeof message) !=
            ORVEX_OK) {
      std::fprintf(stderr, "orvex: the model was written, the report was not: %s\n",
                   message);
      // The model is already in place at this point, yet the status is 1 so that a script waiting
      // for the report notices; the message says which of the two is there.
      exit_status = 1;
    } else if (!a.quiet) {
      std::printf("%s\n", summary.c_str());
    }
  }
  orvex_report_free(&report);
  return exit_status;
}

// ---------------------------------------------------------------------------
// orvex preview

struct Preview_Arguments {
  std::string model, picture, views;
  // 0 means not given: the parser refuses a typed size outside 16 to 4096.
  int size = 0;
  bool no_labels = false;
};

// Renders into memory first and writes the PNG only if that worked. One status and one message
// buffer serve both steps, so a single error branch reports whichever failed.
int Run_Preview(const Preview_Arguments& a) {
  orvex_render_options options;
  orvex_render_options_init(&options);
  options.views = a.views.c_str();
  options.view_size = a.size;
  options.labels = !a.no_labels;
  // Zeroed because orvex_free_image below also runs after a failed render, when the image may not
  // have been filled.
  orvex_image image{};
  char message[512] = "";
  orvex_status status =
      orvex_render_file(a.model.c_str(), &options, &image, message, sizeof message);
  if (status == ORVEX_OK) {
    status = orvex_write_png(&image, a.picture.c_str(), message, sizeof message);
  }
  orvex_free_image(&image);
  if (status != ORVEX_OK) {
    std::fprintf(stderr, "orvex: %s\n", message);
    return Exit_Status(status);
  }
  return 0;
}

}  // namespace

// Declares the four subcommands, parses the line and runs the one that was named. CLI11 keeps
// references to the variables bound here and writes to them during app.parse, so they must be
// declared before it and outlive it. The real work starts only after parsing has succeeded in
// full.
int Run_Subcommand(int argc, char** argv) {
  CLI::App app{"Turns CT series (folders of DICOM slice files) into surface models."};
  app.name("orvex");
  // Exactly one subcommand must be given; none, or a second one, is a parse error.
  app.require_subcommand(1);

  std::string series_folder;
  bool json = false;
  CLI::App* series = app.add_subcommand(
      "series", "List the series in a folder of DICOM files.");
  series->add_option("DICOM_DIR", series_folder, "folder of slice files")->required();
  series->add_flag("--json", json,
                   "a JSON array, one object per series, instead of a table");

  Convert_Arguments a;
  CLI::App* convert = app.add_subcommand(
      "convert",
      "Turn one series into a model file: STL, OBJ, PLY or 3MF, by the "
      "output's extension. Exit status: 0 written, 1 no model, 2 usage error.");
  convert->add_option("INPUT", a.folder,
                      "folder of slice files, or a label map (.nii, .nii.gz)")
      ->required();
  convert->add_option("OUTPUT_FILE", a.output,
                      "model file: .stl, .obj, .ply or .3mf (with --split, a folder)")
      ->required();
  convert->add_option("--series", a.series,
                      "a Series Instance UID or series number, or what the "
                      "listing's selector gives (UID:acquisition=2); default: "
                      "the series with the most slices");
  // A vector option would otherwise swallow every argument that follows: in "--also more in
  // out.stl" it would take the input and the output too. One value per use, with all uses
  // collected, keeps the positional arguments apart.
  convert->add_option("--also", a.also,
                      "a further folder holding slices of the same series "
                      "(repeat for each)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* iso = convert->add_option(
      "--iso", a.iso, "the surface where the image crosses VALUE (HU)");
  iso->type_name("VALUE");
  CLI::Option* range = convert->add_option(
      "--range", a.range,
      "LOWER..UPPER (or LOWER:UPPER): the boundary of the voxels in the range (HU), closed "
      "where the range ends");
  std::string preset_help = "a named range:";
  // The list is built from the library's own presets, so the help cannot drift from what --preset
  // accepts. The first row has no comma in front.
  for (size_t i = 0; i < orvex_preset_count(); ++i) {
    const char* name = nullptr;
    double lower = 0, upper = 0;
    orvex_preset(i, &name, &lower, &upper);
    char row[96];
    std::snprintf(row, sizeof row, "%s %s (%g..%g)", i ? "," : "", name, lower,
                  upper);
    preset_help += row;
  }
  CLI::Option* preset = convert->add_option("--preset", a.preset,
                                            preset_help + "; the default is bone");
  CLI::Option* automatic = convert->add_flag(
      "--auto", a.automatic,
      "the value the first form of the tool chooses from the image statistics");
  // Each pair is named once, since CLI11 makes an exclusion hold both ways: three, two and one
  // calls' arguments cover all six pairs. Run_Convert relies on this when it picks the extraction.
  iso->excludes(range, preset, automatic);
  range->excludes(preset, automatic);
  preset->excludes(automatic);
  convert->add_option("--frame", a.frame,
                      "patient: DICOM patient coordinates (LPS, mm), as other "
                      "exports of the scan (default); centred: the centre of "
                      "the image volume at the origin, as the first form writes")
      ->check(CLI::IsMember({"patient", "centred"}));
  convert->add_flag("--ascii", a.ascii,
                    "STL as text (OBJ is text anyway; PLY and 3MF refuse it)");
  convert->add_flag("--no-close", a.no_close,
                    "leave the surface open where it meets the edge of the "
                    "scanned volume");
  convert->add_option("--keep", a.keep,
                      "largest: only the component of the largest volume; all "
                      "(default)")
      ->check(CLI::IsMember({"all", "largest"}));
  convert->add_option("--min-volume", a.min_volume,
                      "drop components enclosing less than MM3 (compared "
                      "as printed, to 0.1 mm3: a component printed as MM3 is "
                      "kept)")
      ->type_name("MM3");
  convert->add_option("--smooth", a.smooth,
                      "0 to 1: remove the voxel steps, keeping the volume")
      ->type_name("FACTOR");
  convert->add_option("--decimate", a.decimate,
                      "share of triangles to keep, above 0 and at most 1")
      ->type_name("RATIO");
  convert->add_option("--max-error", a.max_error,
                      "bound in mm on how far smoothing and decimation may "
                      "move the surface (measured)")
      ->type_name("MM");
  convert->add_flag("--fill-cavities", a.fill_cavities,
                    "fill every closed cavity of every solid, so the model is "
                    "solid");
  convert->add_option("--hollow", a.hollow,
                      "hollow every solid to walls at least MM thick")
      ->type_name("MM");
  convert->add_option("--drain-holes", a.drain_holes,
                      "with --hollow: cut N holes (up to " +
                          std::to_string(ORVEX_MAX_DRAIN_HOLES) +
                          ") from the cavity's lowest points straight down")
      ->type_name("N");
  // A second set of options, made just to read the default diameter for the help text; the
  // conversion initialises its own.
  orvex_convert_options defaults;
  orvex_convert_options_init(&defaults);
  char diameter_help[64];
  std::snprintf(diameter_help, sizeof diameter_help,
                "the drain holes' diameter in mm (default %g)", defaults.drain_diameter_mm);
  convert->add_option("--drain-diameter", a.drain_diameter, diameter_help)
      ->type_name("MM");
  convert->add_flag("--allow-self-intersections", a.allow_self_intersections,
                    "write the model even where its triangles pass through each other "
                    "(counted in the report); without it such a model is not written "
                    "(exit status 1)");
  convert->add_option("--report", a.report,
                      "write the JSON report to FILE, or to standard output "
                      "with -");
  convert->add_option("--structures", a.structures,
                      "of a label map: the structures to model, names or values "
                      "separated by commas (default: all)");
  convert->add_option("--label-table", a.label_table,
                      "of a label map: a table of VALUE NAME R G B [A] lines whose "
                      "names and colours win over the file's");
  convert->add_flag("--split", a.split,
                    "of a label map: one file per structure, <name>.<ext>, in the "
                    "folder OUTPUT_FILE (made when missing)");
  convert->add_option("--format", a.format,
                      "stl, obj, ply or 3mf instead of the output's extension (with "
                      "--split: the files' format, default stl)")
      ->check(CLI::IsMember({"stl", "obj", "ply", "3mf"}));
  // Kept in a variable so that --views and --preview-size can require it: either one without
  // --preview is a parse error instead of being ignored.
  CLI::Option* preview_file = convert->add_option(
      "--preview", a.preview,
      "also write a picture of the model to FILE.png: the views side by side "
      "with a caption (series, extraction, triangles, volume)");
  convert->add_option("--views", a.views,
                      "the preview's views, comma-separated: anterior, lateral "
                      "(from the patient's left), superior (from above), "
                      "oblique (default: all four)")
      ->needs(preview_file);
  convert->add_option("--preview-size", a.preview_size,
                      "pixels a side of each view (default 512)")
      ->needs(preview_file);
  convert->add_flag("--quiet", a.quiet,
                    "no progress bar, notices or summary; errors still show");

  std::string structures_path, structures_table;
  bool structures_json = false;
  CLI::App* structures = app.add_subcommand(
      "structures", "List the structures of a label map (.nii, .nii.gz): value, name, "
                    "colour, voxels and their volume.");
  structures->add_option("PATH", structures_path, "label map file")->required();
  structures->add_option("--label-table", structures_table,
                         "a table of VALUE NAME R G B [A] lines whose names and colours "
                         "win over the file's");
  structures->add_flag("--json", structures_json,
                       "a JSON array, one object per structure, instead of a table");
  Preview_Arguments p;
  CLI::App* preview = app.add_subcommand(
      "preview",
      "Write a picture of a model file (STL, OBJ, PLY or 3MF, from any "
      "program) as PNG: the views side by side. Exit status: 0 written, 1 "
      "the model or the picture could not be read or written, 2 usage error.");
  preview->add_option("MODEL_FILE", p.model, "model file: .stl, .obj, .ply or .3mf")
      ->required();
  preview->add_option("OUTPUT_PNG", p.picture, "picture file to write")->required();
  preview->add_option("--views", p.views,
                      "comma-separated: anterior, lateral (from the patient's "
                      "left), superior (from above), oblique (default: all four)");
  // The check runs on a typed value only, so the initial 0 passes through as "not given".
  preview->add_option("--size", p.size, "pixels a side of each view (default 512)")
      ->check(CLI::Range(16, 4096));
  preview->add_flag("--no-labels", p.no_labels,
                    "leave out the views' names and edge directions");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // A subcommand counts as parsed once its name has been read, even if its arguments then fail,
    // so the hint names the right help. The fallback may read argv[1] because main calls this
    // function only after matching that argument.
    const std::string command = convert->parsed()      ? "convert"
                                : series->parsed()     ? "series"
                                : structures->parsed() ? "structures"
                                : preview->parsed()    ? "preview"
                                                       : std::string(argv[1]);
    // Returns this tool's status 2 in place of CLI11's own error codes.
    return Usage_Error(command, error.what());
  }
  if (series->parsed()) return Run_Series(series_folder, json);
  if (structures->parsed()) {
    return Run_Structures(structures_path, structures_table, structures_json);
  }
  if (preview->parsed()) return Run_Preview(p);
  // Done for convert alone, after parsing, because the counts are final only then. Read_Numbers
  // skips each option missing from this set, so an option left out here would be ignored without a
  // word.
  for (const Number_Option& o : kNumberOptions) {
    if (convert->get_option(o.name)->count() > 0) a.given.insert(o.name);
  }
  // Added by hand, as --drain-holes has no row in kNumberOptions.
  if (convert->get_option("--drain-holes")->count() > 0) a.given.insert("--drain-holes");
  return Run_Convert(a);
}
