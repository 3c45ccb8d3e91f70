// The C interface: plain structs in and out, a status and a message for
// every failure, no exception across the boundary.
#include "orvex/convert.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
#include <cstring>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "capi/boundary.h"
#include "control/conversion.h"
#include "control/fixed_text.h"
#include "control/option_check.h"
#include "control/quiet_dependencies.h"
#include "intake/series_list.h"
#include "labels/palette.h"
#include "labels/segmentation_readers.h"
#include "platform/platform.h"
#include "platform/stage_table.h"
#include "platform/temporary_files.h"
#include "surface/presets.h"

// A list of structures: what orvex_structures points at.
struct orvex_structures {
  // The structures are held by value, so a pointer from orvex_structure_at points into this vector
  // and stays good only until the list is freed. Items are added before a list is handed out, not
  // after.
  std::vector<orvex_structure> items;
};

namespace {

using orvex::Conversion_Error;
using orvex::capi::Copy_Message;
using orvex::capi::Copy_Text;

static_assert(ORVEX_STAGE_COUNT <= ORVEX_STAGE_CAPACITY, "the report has room for every stage");
// kStageNames has one entry per ORVEX_STAGE_COUNT and is filled from the stage table, so the two
// counts have to change together.
static_assert(orvex::step::kCount == ORVEX_STAGE_COUNT,
              "the C interface names every stage of the stage table");
// The index is the stage's number, the same one that indexes the seconds of a report;
// orvex_stage_name and orvex_report_json both rely on that.
constexpr std::array<const char*, ORVEX_STAGE_COUNT> kStageNames = orvex::Stage_Names();

using orvex::capi::Current_Failure;
using orvex::capi::Failure;

// Runs `work`, turning whatever it throws into a failure.
template <typename Work>
Failure Guarded(Work&& work) {
  orvex::Quiet_Dependencies();
  try {
    work();
    return {ORVEX_OK, std::string()};
  } catch (const Conversion_Error& error) {
    // Taken before the catch-all because this error carries its own status. Current_Failure would
    // turn it into an internal error and lose the distinction between, say, a bad argument and an
    // unreadable folder.
    return {error.status, error.message};
  } catch (...) {
    return Current_Failure();
  }
}

// The whole message of this thread's last call that reported one.
thread_local std::string last_message;

// Keeps the whole text for orvex_last_message even when the caller's buffer is null or cuts it. An
// empty text, as on success, clears the message of an earlier call on this thread.
void Put_Message(char* message, size_t size, const std::string& text) {
  last_message = text;
  if (message != nullptr) Copy_Message(message, size, text);
}

using orvex::capi::Read_Versioned;

// The counterpart of Read_Versioned: fills no more than the caller's struct holds. With a caller's
// size of 100 and a library struct of 140 bytes, the first 100 are copied; with 200, the copy
// stops at 140 and the rest stays untouched.
template <typename Struct>
void Write_Versioned(const Struct& from, Struct* to) {
  // Saved first because the copy overwrites the size field with the library's own; later calls on
  // the same struct need the caller's size to know which fields it has.
  const uint32_t size = to->size;
  std::memcpy(to, &from, std::min<size_t>(size, sizeof(Struct)));
  to->size = size;
}

// The caller's options with the defaults of fields its version lacks.
orvex_convert_options Settings_Of(const orvex_convert_options* options) {
  // Null options mean all defaults. Otherwise the caller's bytes are laid over the defaults, so an
  // option added at the end of the struct keeps its default for a caller built before it.
  orvex_convert_options settings;
  orvex_convert_options_init(&settings);
  if (options != nullptr && !Read_Versioned(options, &settings)) {
    throw Conversion_Error{ORVEX_ERROR_ARGUMENT,
                           "the options were not set up by orvex_convert_options_init"};
  }
  return settings;
}

// The shared body of orvex_convert and orvex_surface: a null model means the result goes to
// output, a null output means it goes into model. The work fills a report of the library's own
// size, which is copied to the caller's at the end, after a failure too, so that the message gets
// there.
orvex_status Run(const char* folder, const char* output,
                 const orvex_convert_options* options, orvex_report* report,
                 orvex::Mesh* model) {
  orvex_report full;
  orvex_report_init(&full);
  std::vector<orvex_structure> structures;
  bool segmentation = false;
  Failure failure = Guarded([&] {
    // Output may be missing only when a mesh is asked for. Throwing inside Guarded sends these
    // refusals down the same path as a failure of the conversion itself.
    if (folder == nullptr || (model == nullptr && output == nullptr)) {
      throw Conversion_Error{ORVEX_ERROR_ARGUMENT, "no folder or no output given"};
    }
    // Checked before the conversion starts, so no long run ends with a report that cannot be
    // filled in.
    if (report != nullptr && (report->size < sizeof(uint32_t) ||
                              report->size > sizeof(orvex_report))) {
      throw Conversion_Error{ORVEX_ERROR_ARGUMENT,
                             "the report was not set up by orvex_report_init"};
    }
    const orvex_convert_options settings = Settings_Of(options);
    const std::string out = output != nullptr ? output : "";
    orvex::Run_Conversion(folder, output != nullptr ? &out : nullptr, settings,
                          full, model, &structures);
    segmentation = full.extract == ORVEX_EXTRACT_LABELS;
    // Only a caller whose report holds the field gets (and frees) the list.
    if (segmentation && report != nullptr &&
        report->size >= offsetof(orvex_report, structures) + sizeof full.structures) {
      // Write_Versioned copies this pointer into the caller's report, and ownership goes with it
      // until orvex_report_free. In a shorter report the copy would cut the pointer off and nobody
      // could free the list, hence the test on the end of the field.
      full.structures = new orvex_structures{std::move(structures)};
    }
  });
  // A failed run may have filled in some figures. Starting the report afresh leaves only zeros and
  // the message, and also clears the pointer to the list just deleted.
  if (failure.status != ORVEX_OK) {
    delete full.structures;
    orvex_report_init(&full);
  }
  Put_Message(full.message, sizeof full.message, failure.message);
  // A report refused for being too large still gets its message here, within the bytes the library
  // knows. One too small even for its size field is left alone; its caller has the status and
  // orvex_last_message.
  if (report != nullptr && report->size >= sizeof(uint32_t)) {
    Write_Versioned(full, report);
  }
  return failure.status;
}

// Leaves out the study's UID, date and ID and the patient's name and ID, although the struct holds
// them. A field added here ends up in every listing, so keep identifying texts out.
nlohmann::ordered_json Series_Json(const orvex_series& s) {
  nlohmann::ordered_json j;
  j["uid"] = s.uid;
  // A series without a number gets a JSON null, which keeps it distinct from a series numbered 0.
  j["number"] = s.has_number ? nlohmann::ordered_json(s.number) : nlohmann::ordered_json();
  j["description"] = s.description;
  j["modality"] = s.modality;
  j["slices"] = s.slices;
  j["rows"] = s.rows;
  j["columns"] = s.columns;
  j["spacing_mm"] = {s.spacing_mm[0], s.spacing_mm[1], s.spacing_mm[2]};
  j["tilt_deg"] = s.tilt_deg;
  j["uneven_spacing"] = s.uneven_spacing != 0;
  j["hounsfield"] = s.hounsfield != 0;
  j["default"] = s.is_default != 0;
  j["volume"] = s.volume != 0;
  j["notes"] = s.notes;
  j["selector"] = s.selector;
  j["from_subfolders"] = s.from_subfolders != 0;
  return j;
}

// With modelled false the object stops after the label figures. That suits lists from
// orvex_list_structures, where nothing was modelled and the remaining fields are just zeros.
nlohmann::ordered_json Structure_Json(const orvex_structure& s, bool modelled) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["value"] = s.value;
  j["color"] = {s.color[0], s.color[1], s.color[2]};
  j["voxels"] = s.voxels;
  j["voxel_volume_mm3"] = s.voxel_volume_mm3;
  if (!modelled) return j;
  j["triangles"] = s.triangles;
  j["volume_mm3"] = s.volume_mm3;
  j["closed"] = s.closed != 0;
  j["components"] = s.components;
  j["bounds_mm"] = s.bounds_mm;
  j["max_error_mm"] = s.max_error_mm;
  if (s.file[0] != '\0') j["file"] = s.file;
  return j;
}

// Returns the full length without the terminator, whatever was copied. Callers therefore ask
// twice: once with a null buffer to measure, then with one byte more than the answer. A text of 7
// bytes needs a buffer of 8.
size_t Put_Json(const nlohmann::ordered_json& j, char* buffer, size_t size) {
  // Header texts need not be valid UTF-8; a bad byte becomes U+FFFD.
  const std::string text =
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (buffer != nullptr && size > 0) Copy_Text(buffer, size, text);
  return text.size();
}

}  // namespace

extern "C" {

const char* orvex_status_text(orvex_status status) {
  switch (status) {
    case ORVEX_OK: return "ok";
    case ORVEX_ERROR_ARGUMENT: return "invalid argument";
    case ORVEX_ERROR_INPUT: return "no readable series";
    case ORVEX_ERROR_SERIES: return "series not readable whole";
    case ORVEX_ERROR_EMPTY: return "nothing to model";
    case ORVEX_ERROR_OUTPUT: return "output not written";
    case ORVEX_ERROR_CANCELLED: return "cancelled";
    case ORVEX_ERROR_MEMORY: return "out of memory";
    case ORVEX_ERROR_INTERNAL: return "internal error";
    case ORVEX_ERROR_BOUND: return "error bound not met";
    case ORVEX_ERROR_NOT_VOLUME: return "not a volume";
    case ORVEX_ERROR_SELF_INTERSECTING: return "model passes through itself";
  }
  // The switch has no default, so a number that is no known status ends up here; the Python side
  // can pass any integer.
  return "unknown status";
}

orvex_status orvex_list_series(const char* folder, orvex_series** series,
                               size_t* count, char* message,
                               size_t message_size) {
  // Cleared before anything can fail, so after an error the caller holds null and 0 rather than
  // old values.
  if (series != nullptr) *series = nullptr;
  if (count != nullptr) *count = 0;
  // Declared outside the guarded work so that the failure branch below can free the list if
  // something throws while it is being filled.
  orvex_series* list = nullptr;
  size_t listed = 0;
  const Failure failure = Guarded([&] {
    if (folder == nullptr || series == nullptr || count == nullptr) {
      throw Conversion_Error{ORVEX_ERROR_ARGUMENT,
                             "folder, series and count must not be null"};
    }
    bool walked = false;
    const std::vector<orvex::Folder_Entry> scan =
        orvex::Scan_For_Series(folder, &walked);
    // An existing folder without series is no error: the call succeeds with a count of 0. Only
    // when the scan is empty and the folder does not exist does it fail.
    if (scan.empty() && !orvex::platform::Is_Folder(folder)) {
      throw Conversion_Error{ORVEX_ERROR_INPUT, std::string("no folder ") + folder};
    }
    const std::vector<orvex::Series_Summary> summary =
        orvex::Summarize_Series(scan);
    // Allocated with calloc because orvex_free_series releases it with free. At least one element
    // is asked for: calloc of 0 elements may return null, which the next line would take for a
    // lack of memory.
    list = static_cast<orvex_series*>(
        std::calloc(std::max<size_t>(summary.size(), 1), sizeof(orvex_series)));
    if (list == nullptr) throw std::bad_alloc();
    for (const orvex::Series_Summary& s : summary) {
      orvex_series& out = list[listed++];
      const orvex::Slice_Fields& f = *s.first;
      Copy_Text(out.uid, sizeof out.uid, s.uid);
      Copy_Text(out.selector, sizeof out.selector, s.selector);
      out.volume = s.Volume();
      // One value for the whole scan, so each series in the list carries the same flag.
      out.from_subfolders = walked;
      Copy_Message(out.notes, sizeof out.notes, s.Notes());
      out.has_number = s.has_number;
      out.number = s.number;
      Copy_Text(out.description, sizeof out.description, f.description);
      Copy_Text(out.modality, sizeof out.modality, f.modality);
      out.slices = s.slices;
      out.rows = f.rows;
      out.columns = f.columns;
      for (int a = 0; a < 3; ++a) out.spacing_mm[a] = s.spacing[a];
      out.tilt_deg = s.tilt_degrees;
      out.uneven_spacing = s.uneven;
      out.hounsfield = s.hounsfield;
      out.is_default = s.is_default;
      Copy_Text(out.study_uid, sizeof out.study_uid, f.study_uid);
      Copy_Text(out.study_date, sizeof out.study_date, f.study_date);
      Copy_Text(out.study_id, sizeof out.study_id, f.study_id);
      Copy_Text(out.patient_name, sizeof out.patient_name, f.patient_name);
      Copy_Text(out.patient_id, sizeof out.patient_id, f.patient_id);
    }
  });
  if (failure.status != ORVEX_OK) {
    std::free(list);
    Put_Message(message, message_size, failure.message);
    return failure.status;
  }
  *series = list;
  *count = listed;
  // Clears the thread's last message as well, so an older failure is not read as belonging to this
  // call.
  Put_Message(message, message_size, "");
  return ORVEX_OK;
}

void orvex_free_series(orvex_series* series) { std::free(series); }

size_t orvex_preset_count(void) { return orvex::Preset_Count(); }

// Returns 1 when the preset exists and 0 past the end, in which case the outputs are left as they
// were. Each output may be null when it is not wanted.
int orvex_preset(size_t index, const char** name, double* lower,
                 double* upper) {
  if (index >= orvex::Preset_Count()) return 0;
  const orvex::Preset& preset = orvex::Presets_Begin()[index];
  if (name != nullptr) *name = preset.name;
  if (lower != nullptr) *lower = preset.lower;
  if (upper != nullptr) *upper = preset.upper;
  return 1;
}

// Fields not named below stay zero or null. The size has to be set, since Read_Versioned refuses
// options whose size is 0, which is how a struct that was merely zeroed gets noticed.
void orvex_convert_options_init(orvex_convert_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->extract = ORVEX_EXTRACT_DEFAULT;
  options->frame = ORVEX_FRAME_PATIENT;
  options->format = ORVEX_FORMAT_BY_EXTENSION;
  options->close = 1;
  options->keep = ORVEX_KEEP_ALL;
  options->decimate = 1.0;
  options->drain_diameter_mm = 3.0;
}

const char* orvex_stage_name(int stage) {
  return stage >= 0 && stage < ORVEX_STAGE_COUNT ? kStageNames[stage] : nullptr;
}

void orvex_report_init(orvex_report* report) {
  if (report == nullptr) return;
  std::memset(report, 0, sizeof *report);
  report->size = sizeof *report;
}

// Frees what the report holds, not the report. The size test matches the one in Run: a shorter
// report never received a list, and reading the field would go past its end. Clearing the pointer
// makes a second call harmless.
void orvex_report_free(orvex_report* report) {
  if (report == nullptr ||
      report->size < offsetof(orvex_report, structures) + sizeof report->structures) {
    return;
  }
  orvex_free_structures(report->structures);
  report->structures = nullptr;
}

// A null list counts as empty, which lets the JSON functions loop over one without a test of their
// own.
size_t orvex_structure_count(const orvex_structures* list) {
  return list != nullptr ? list->items.size() : 0;
}

const orvex_structure* orvex_structure_at(const orvex_structures* list, size_t index) {
  if (list == nullptr || index >= list->items.size()) return nullptr;
  return &list->items[index];
}

void orvex_free_structures(orvex_structures* list) { delete list; }

orvex_status orvex_list_structures(const char* path, const char* label_table,
                                   orvex_structures** list, char* message,
                                   size_t message_size) {
  if (list != nullptr) *list = nullptr;
  // Owned here until the call has succeeded; each failure path then frees the list by itself, and
  // release hands it to the caller for orvex_free_structures.
  std::unique_ptr<orvex_structures> made(new orvex_structures);
  const Failure failure = Guarded([&] {
    if (path == nullptr || list == nullptr) {
      throw Conversion_Error{ORVEX_ERROR_ARGUMENT, "path and list must not be null"};
    }
    const orvex::Segmentation_Reader* reader = orvex::Segmentation_Reader_For(path);
    if (reader == nullptr) {
      throw Conversion_Error{ORVEX_ERROR_INPUT,
                             std::string(path) + " is not a segmentation file Orvex reads: " +
                                 orvex::Segmentation_Kinds()};
    }
    orvex::Read_Request request;
    if (label_table != nullptr) request.label_table = label_table;
    orvex::Input_Volume input;
    std::string error;
    if (!reader->read(path, request, &input, &error)) {
      throw Conversion_Error{ORVEX_ERROR_INPUT, error};
    }
    if (!input.labels) {
      throw Conversion_Error{ORVEX_ERROR_INPUT,
                             std::string(path) + " holds CT intensities, not labels: it has no "
                                                 "structures (convert it with a threshold)"};
    }
    const auto& m = input.label_volume.to_patient;
    // The volume of one voxel is the absolute determinant of the matrix's 3 x 3 part, which also
    // holds for rotated or oblique axes; the sign only tells whether they are mirrored. A diagonal
    // of 0.5, 0.5 and 2 gives 0.5, so 1000 voxels make 500 cubic mm.
    const double voxel = std::abs(m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                                  m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                                  m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]));
    const std::vector<orvex::Structure>& structures = input.label_volume.structures;
    for (size_t i = 0; i < structures.size(); ++i) {
      // Zeroed, so the fields that describe a model, such as triangles and file, stay empty in
      // this list.
      orvex_structure out{};
      Copy_Text(out.name, sizeof out.name, structures[i].name);
      out.value = structures[i].value;
      const std::array<uint8_t, 3> color = orvex::Display_Color(structures[i], i);
      std::copy(color.begin(), color.end(), out.color);
      out.voxels = structures[i].voxels;
      out.voxel_volume_mm3 = double(out.voxels) * voxel;
      made->items.push_back(out);
    }
  });
  if (failure.status != ORVEX_OK) {
    Put_Message(message, message_size, failure.message);
    return failure.status;
  }
  *list = made.release();
  Put_Message(message, message_size, "");
  return ORVEX_OK;
}

size_t orvex_structures_json(const orvex_structures* list, char* buffer, size_t size) {
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (size_t i = 0; i < orvex_structure_count(list); ++i) {
    json.push_back(Structure_Json(*orvex_structure_at(list, i), false));
  }
  return Put_Json(json, buffer, size);
}

orvex_status orvex_convert(const char* folder, const char* output,
                           const orvex_convert_options* options,
                           orvex_report* report) {
  return Run(folder, output, options, report, nullptr);
}

orvex_status orvex_surface(const char* folder,
                           const orvex_convert_options* options,
                           orvex_mesh* mesh, orvex_report* report) {
  // Run is not reached in this case, so the message is put into the report here, or only into
  // last_message when there is no usable report.
  if (mesh == nullptr) {
    if (report != nullptr && report->size >= sizeof(uint32_t)) {
      orvex_report empty;
      orvex_report_init(&empty);
      Put_Message(empty.message, sizeof empty.message, "mesh must not be null");
      Write_Versioned(empty, report);
    } else {
      last_message = "mesh must not be null";
    }
    return ORVEX_ERROR_ARGUMENT;
  }
  *mesh = orvex_mesh{};
  orvex::Mesh model;
  orvex_status status = Run(folder, nullptr, options, report, &model);
  if (status != ORVEX_OK) return status;
  // Both vectors are flat, one element per coordinate or index, so these are sizes in bytes. The
  // arrays are copied into malloc memory because orvex_free_mesh releases them with free.
  const size_t points = model.points.size() * sizeof(float);
  const size_t indices = model.triangles.size() * sizeof(int32_t);
  // At least one byte is requested, since malloc(0) may return null and an empty array would then
  // look like a lack of memory.
  auto* vertices = static_cast<float*>(std::malloc(std::max<size_t>(points, 1)));
  auto* triangles = static_cast<int32_t*>(std::malloc(std::max<size_t>(indices, 1)));
  // One of the two may have succeeded; freeing the null one does nothing. The caller's mesh is
  // still all zeros at this point.
  if (vertices == nullptr || triangles == nullptr) {
    std::free(vertices);
    std::free(triangles);
    last_message = "out of memory";
    if (report != nullptr) {
      Copy_Message(report->message, sizeof report->message, last_message);
    }
    return ORVEX_ERROR_MEMORY;
  }
  std::memcpy(vertices, model.points.data(), points);
  std::memcpy(triangles, model.triangles.data(), indices);
  mesh->vertex_count = model.Vertex_Count();
  mesh->vertices = vertices;
  mesh->triangle_count = model.Triangle_Count();
  mesh->triangles = triangles;
  return ORVEX_OK;
}

// Checks options without a folder and without converting anything. A null output stands for a
// surface call, so no output path goes into the checks. Guarded turns a thrown refusal into the
// status and message; on success the message is empty.
orvex_status orvex_check_options(const char* output,
                                 const orvex_convert_options* options,
                                 char* message, size_t message_size) {
  const Failure failure = Guarded([&] {
    const orvex_convert_options settings = Settings_Of(options);
    const std::string out = output != nullptr ? output : "";
    const std::string* model = output != nullptr ? &out : nullptr;
    orvex::Check_Options(settings, model, orvex::Output_Files(settings, model));
  });
  Put_Message(message, message_size, failure.message);
  return failure.status;
}

// Frees the arrays but not the struct, which belongs to the caller. Resetting it lets the function
// be called twice on the same mesh.
void orvex_free_mesh(orvex_mesh* mesh) {
  if (mesh == nullptr) return;
  std::free(mesh->vertices);
  std::free(mesh->triangles);
  *mesh = orvex_mesh{};
}

// Returns the whole length like Put_Json, so it can be measured first and fetched after. The text
// is kept per thread: ask on the thread that made the failing call.
size_t orvex_last_message(char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) Copy_Text(buffer, size, last_message);
  return last_message.size();
}

size_t orvex_report_json(const orvex_report* report, char* buffer,
                         size_t size) {
  // A null report gives the JSON text null, of length 4, rather than a failure.
  if (report == nullptr) return Put_Json(nullptr, buffer, size);
  orvex_report r;
  orvex_report_init(&r);
  // Works on a zeroed copy of the library's size, so fields the caller's version lacks read as 0
  // and are never read from beyond its struct.
  std::memcpy(&r, report, std::min<size_t>(report->size, sizeof r));
  static constexpr const char* kFrames[] = {"patient", "centred"};
  // Indexed by the format's number, so the order has to follow the ORVEX_FORMAT values: 2 gives
  // obj. Entry 0 is not read, because known_format asks for more than 0; an unknown format becomes
  // null.
  static constexpr const char* kFormats[] = {nullptr, "stl", "obj", "ply", "3mf"};
  nlohmann::ordered_json j;
  const bool labels = r.extract == ORVEX_EXTRACT_LABELS;
  if (!labels) j["series_uid"] = r.series_uid;
  j["slices"] = r.slices;
  // A model made from labels has neither iso nor range. Of the others, only an iso extraction
  // gives a single value; the rest give both limits.
  if (r.extract == ORVEX_EXTRACT_ISO) {
    j["iso"] = r.iso;
  } else if (!labels) {
    j["range"] = {r.range[0], r.range[1]};
  }
  if (r.preset[0] != '\0') j["preset"] = r.preset;
  if (r.table_row[0] != '\0') j["table_row"] = r.table_row;
  j["frame"] = kFrames[r.frame == ORVEX_FRAME_CENTRED ? 1 : 0];
  const bool known_format = r.format > 0 && r.format <= ORVEX_FORMAT_3MF;
  j["format"] = known_format ? nlohmann::ordered_json(kFormats[r.format]) : nlohmann::ordered_json();
  if (r.format == ORVEX_FORMAT_STL) j["ascii"] = r.ascii != 0;
  j["triangles"] = r.triangles;
  j["vertices"] = r.vertices;
  j["components"] = r.components;
  j["boundary_edges"] = r.boundary_edges;
  j["nonmanifold_edges"] = r.nonmanifold_edges;
  j["closed"] = r.closed != 0;
  j["self_intersections"] = r.self_intersections;
  j["volume_mm3"] = r.volume_mm3;
  j["area_mm2"] = r.area_mm2;
  j["bounds_mm"] = r.bounds_mm;
  if (r.format == ORVEX_FORMAT_3MF) j["translation_mm"] = r.translation_mm;
  j["triangles_before"] = r.triangles_before;
  j["components_removed"] = r.components_removed;
  j["cavities_removed"] = r.cavities_removed;
  j["cavities_removed_mm3"] = r.cavities_removed_mm3;
  j["volume_change_percent"] = r.volume_change_percent;
  j["max_error_mm"] = r.max_error_mm;
  j["mean_error_mm"] = r.mean_error_mm;
  // Either print option brings in the cavities count and the print time, even when they are 0; the
  // figures particular to one option appear only with that option.
  const bool printed = r.fill_cavities != 0 || r.hollow_mm > 0;
  if (r.fill_cavities != 0) {
    j["cavities_filled"] = r.cavities_filled;
    j["volume_filled_mm3"] = r.volume_filled_mm3;
  }
  if (r.hollow_mm > 0) {
    j["hollow_mm"] = r.hollow_mm;
    j["hollowed"] = r.hollowed != 0;
    nlohmann::ordered_json holes = nlohmann::ordered_json::array();
    // The count comes from the caller's struct, so it is clamped to the array's length before it
    // is used as a limit; a negative count gives an empty list.
    for (int h = 0; h < std::clamp(r.drain_holes, 0, ORVEX_MAX_DRAIN_HOLES); ++h) {
      holes.push_back(r.drain_holes_mm[h]);
    }
    j["drain_holes_mm"] = holes;
  }
  if (printed) j["cavities"] = r.cavities;
  nlohmann::ordered_json seconds = nlohmann::ordered_json::object();
  for (int s = 0; s < ORVEX_STAGE_COUNT; ++s) seconds[kStageNames[s]] = r.seconds[s];
  // Outside the stages: made only when asked for.
  if (r.preview_seconds > 0) seconds["preview"] = r.preview_seconds;
  if (printed) seconds["print"] = r.print_seconds;
  j["seconds"] = seconds;
  if (r.notes[0] != '\0') j["notes"] = r.notes;
  // The field counts only if it lies wholly within the caller's struct; a size ending partway
  // through it would have copied part of a pointer. For labels the structures key is written
  // regardless, as an empty array if need be.
  const bool has_list = report->size >= offsetof(orvex_report, structures) + sizeof r.structures;
  if (labels) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; has_list && i < orvex_structure_count(r.structures); ++i) {
      list.push_back(Structure_Json(*orvex_structure_at(r.structures, i), true));
    }
    j["structures"] = list;
  }
  return Put_Json(j, buffer, size);
}

orvex_status orvex_write_report(const orvex_report* report, const char* path,
                                char* message, size_t message_size) {
  if (report == nullptr || path == nullptr) {
    Put_Message(message, message_size, "no report or no path given");
    return ORVEX_ERROR_ARGUMENT;
  }
  std::string text(orvex_report_json(report, nullptr, 0), '\0');
  // The size passed is one more than the text's length, leaving room for the terminator, which
  // lands on the string's own closing zero. With the bare length the last character would be cut.
  orvex_report_json(report, text.data(), text.size() + 1);
  text += '\n';
  const std::string target = path;
  // Written beside the target and renamed over it only once complete, so a failed write leaves an
  // existing report as it was. Being in the same folder keeps the rename within one file system.
  const std::string temporary = orvex::platform::Create_Temporary_Beside(target);
  std::string error;
  if (temporary.empty()) {
    error = "cannot create a file beside " + target + ": " + std::strerror(errno);
  } else {
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    const bool written = file != nullptr &&
                         std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Kept before fclose, which may change errno and hide why the open or write failed.
    const int saved = file == nullptr || !written ? errno : 0;
    // Buffered data may reach the disk only at the close, so a full disk can show up here first; a
    // failed close counts as a failed write.
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (!written || !closed) {
      error = "cannot write " + target + ": " + std::strerror(saved != 0 ? saved : errno);
    } else if (std::rename(temporary.c_str(), target.c_str()) != 0) {
      error = "cannot replace " + target + ": " + std::strerror(errno);
    }
    // After any failure the temporary must not stay behind; after success it has already become
    // the target.
    if (!error.empty()) std::remove(temporary.c_str());
  }
  Put_Message(message, message_size, error);
  return error.empty() ? ORVEX_OK : ORVEX_ERROR_OUTPUT;
}

// A null series or a count of 0 gives an empty array. The length returned follows Put_Json's rule.
size_t orvex_series_json(const orvex_series* series, size_t count, char* buffer,
                         size_t size) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; series != nullptr && i < count; ++i) {
    list.push_back(Series_Json(series[i]));
  }
  return Put_Json(list, buffer, size);
}

}  // extern "C"
