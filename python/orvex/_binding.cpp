// orvex._orvex: the C interface for Python. Deliberately thin: the Python
// side (orvex/__init__.py) checks the options' types, names them and raises
// orvex.Error; their values are the library's to check (check_options).
// Here each call returns its status and text, so the only
// Python exceptions leaving this module are the ones a callback raised.
//
// The GIL is released while the library works and taken again only inside
// the callbacks. A callback's exception (KeyboardInterrupt included) cancels
// the conversion; it is raised again once the library has returned, so no
// Python exception ever crosses the library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvex/convert.h"

namespace py = pybind11;

namespace {

// The options as the Python side hands them over: every key present, of
// the types the fields take.
struct Settings {
  orvex_convert_options options;
  // Own the texts options points to.
  std::string series, preset, structures, label_table, preview, views;
  std::vector<std::string> more_folders;
  std::vector<const char*> more_folder_texts;

  explicit Settings(const py::dict& given) {
    orvex_convert_options_init(&options);
    series = given["series"].cast<std::string>();
    preset = given["preset"].cast<std::string>();
    options.series = series.empty() ? nullptr : series.c_str();
    options.preset = preset.empty() ? nullptr : preset.c_str();
    options.extract = given["extract"].cast<int32_t>();
    options.iso = given["iso"].cast<double>();
    const auto range = given["range"].cast<std::pair<double, double>>();
    options.range[0] = range.first;
    options.range[1] = range.second;
    options.frame = given["frame"].cast<int32_t>();
    options.format = given["format"].cast<int32_t>();
    options.ascii = given["ascii"].cast<bool>();
    options.close = given["close"].cast<bool>();
    options.keep = given["keep"].cast<int32_t>();
    options.min_volume_mm3 = given["min_volume"].cast<double>();
    options.smooth = given["smooth"].cast<double>();
    options.decimate = given["decimate"].cast<double>();
    options.max_error_mm = given["max_error"].cast<double>();
    structures = given["structures"].cast<std::string>();
    label_table = given["label_table"].cast<std::string>();
    options.structures = structures.empty() ? nullptr : structures.c_str();
    options.label_table = label_table.empty() ? nullptr : label_table.c_str();
    options.split = given["split"].cast<bool>();
    preview = given["preview"].cast<std::string>();
    views = given["views"].cast<std::string>();
    options.preview = preview.empty() ? nullptr : preview.c_str();
    options.preview_views = views.c_str();
    options.preview_size = given["preview_size"].cast<int32_t>();
    options.fill_cavities = given["fill_cavities"].cast<bool>();
    options.hollow_mm = given["hollow"].cast<double>();
    options.drain_holes = given["drain_holes"].cast<int32_t>();
    options.drain_diameter_mm = given["drain_diameter"].cast<double>();
    more_folders = given["more_folders"].cast<std::vector<std::string>>();
    for (const std::string& folder : more_folders) {
      more_folder_texts.push_back(folder.c_str());
    }
    options.more_folders = more_folder_texts.data();
    options.more_folder_count = more_folder_texts.size();
    options.allow_self_intersections = given["allow_self_intersections"].cast<bool>();
  }
};

// The Python callables of one call, and the first exception one raised.
class Callbacks {
 public:
  Callbacks(py::object progress, py::object log)
      : progress_(std::move(progress)), log_(std::move(log)) {}

  void Attach(orvex_convert_options& options) {
    // Always attached: it also lets Ctrl-C stop a long conversion.
    options.progress = &Callbacks::Progress;
    options.progress_data = this;
    if (!log_.is_none()) {
      options.log = &Callbacks::Log;
      options.log_data = this;
    }
  }

  // After the call, with the GIL held: raises what a callback raised.
  void Raise_Pending() {
    if (pending_) {
      std::unique_ptr<py::error_already_set> error = std::move(pending_);
      throw std::move(*error);
    }
  }

 private:
  static int Progress(double fraction, const char* stage, void* data) {
    auto* self = static_cast<Callbacks*>(data);
    py::gil_scoped_acquire gil;
    if (self->pending_) return 1;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (self->progress_.is_none()) return 0;
      const py::object asked = self->progress_(fraction, stage);
      return asked.is_none() ? 0 : static_cast<int>(py::bool_(asked));
    } catch (py::error_already_set& error) {
      self->pending_ = std::make_unique<py::error_already_set>(std::move(error));
      return 1;
    }
  }

  static void Log(const char* line, void* data) {
    auto* self = static_cast<Callbacks*>(data);
    py::gil_scoped_acquire gil;
    if (self->pending_) return;
    try {
      // Notices quote file names, which need not be UTF-8.
      self->log_(py::reinterpret_steal<py::object>(
          PyUnicode_DecodeFSDefault(line)));
    } catch (py::error_already_set& error) {
      self->pending_ = std::make_unique<py::error_already_set>(std::move(error));
    }
  }

  py::object progress_, log_;
  std::unique_ptr<py::error_already_set> pending_;
};

std::string Report_Json(const orvex_report& report) {
  std::string text(orvex_report_json(&report, nullptr, 0) + 1, '\0');
  text.resize(orvex_report_json(&report, text.data(), text.size()));
  return text;
}

// The library's last message whole (the report's buffer cuts a long one);
// asked on the thread that made the call.
std::string Last_Message() {
  std::string text(orvex_last_message(nullptr, 0) + 1, '\0');
  text.resize(orvex_last_message(text.data(), text.size()));
  return text;
}

// (status, text): the report's JSON on success, else the library's message.
using Outcome = std::tuple<int, std::string>;

// Frees what the report holds.
Outcome Finish(orvex_status status, orvex_report& report) {
  Outcome outcome{status, status == ORVEX_OK ? Report_Json(report)
                                             : Last_Message()};
  orvex_report_free(&report);
  return outcome;
}

Outcome Convert(const std::string& folder, const std::string& output,
                const py::dict& given, py::object progress, py::object log) {
  Settings settings(given);
  Callbacks callbacks(std::move(progress), std::move(log));
  callbacks.Attach(settings.options);
  orvex_report report;
  orvex_report_init(&report);
  orvex_status status;
  {
    py::gil_scoped_release free;
    status = orvex_convert(folder.c_str(), output.c_str(), &settings.options,
                           &report);
  }
  callbacks.Raise_Pending();
  return Finish(status, report);
}

// (status, text, vertices, triangles); the arrays are None on failure. They
// use the library's memory as it is, freed when the last of them goes.
py::tuple Surface(const std::string& folder, const py::dict& given,
                  py::object progress, py::object log) {
  Settings settings(given);
  Callbacks callbacks(std::move(progress), std::move(log));
  callbacks.Attach(settings.options);
  orvex_report report;
  orvex_report_init(&report);
  auto mesh = std::make_unique<orvex_mesh>();
  orvex_status status;
  {
    py::gil_scoped_release free;
    status = orvex_surface(folder.c_str(), &settings.options, mesh.get(),
                           &report);
  }
  const auto [code, text] = Finish(status, report);
  if (status != ORVEX_OK) {
    callbacks.Raise_Pending();
    return py::make_tuple(code, text, py::none(), py::none());
  }
  orvex_mesh* owned = mesh.release();
  const py::capsule owner(owned, [](void* data) {
    auto* m = static_cast<orvex_mesh*>(data);
    orvex_free_mesh(m);
    delete m;
  });
  const auto n = static_cast<py::ssize_t>(owned->vertex_count);
  const auto m = static_cast<py::ssize_t>(owned->triangle_count);
  py::array_t<float> vertices({n, py::ssize_t{3}}, owned->vertices, owner);
  py::array_t<int32_t> triangles({m, py::ssize_t{3}}, owned->triangles, owner);
  callbacks.Raise_Pending();
  return py::make_tuple(code, text, vertices, triangles);
}

// (status, message) of orvex_check_options; `output` None for a surface.
Outcome Check_Options(const py::object& output, const py::dict& given) {
  const Settings settings(given);
  const std::string path = output.is_none() ? std::string() : output.cast<std::string>();
  char message[1024] = "";
  const orvex_status status = orvex_check_options(
      output.is_none() ? nullptr : path.c_str(), &settings.options, message, sizeof message);
  return {status, status == ORVEX_OK ? std::string() : Last_Message()};
}

// What orvex_convert_options_init sets, under the Python side's names.
py::dict Defaults() {
  orvex_convert_options o;
  orvex_convert_options_init(&o);
  py::dict d;
  d["frame"] = o.frame;
  d["ascii"] = o.ascii != 0;
  d["close"] = o.close != 0;
  d["keep"] = o.keep;
  d["min_volume"] = o.min_volume_mm3;
  d["smooth"] = o.smooth;
  d["decimate"] = o.decimate;
  d["max_error"] = o.max_error_mm;
  d["split"] = o.split != 0;
  d["fill_cavities"] = o.fill_cavities != 0;
  d["hollow"] = o.hollow_mm;
  d["drain_holes"] = o.drain_holes;
  d["drain_diameter"] = o.drain_diameter_mm;
  d["allow_self_intersections"] = o.allow_self_intersections != 0;
  return d;
}

py::bytes Field(const char* text) { return py::bytes(text); }

// (status, text, headers): the listing's JSON on success (else the message),
// and per series the header texts that may identify the patient, as bytes,
// which the JSON leaves out.
py::tuple List_Series(const std::string& folder) {
  orvex_series* list = nullptr;
  size_t count = 0;
  char message[512] = "";
  orvex_status status;
  {
    py::gil_scoped_release free;
    status = orvex_list_series(folder.c_str(), &list, &count, message,
                               sizeof message);
  }
  if (status != ORVEX_OK) {
    return py::make_tuple(static_cast<int>(status), Last_Message(), py::list());
  }
  std::string json(orvex_series_json(list, count, nullptr, 0) + 1, '\0');
  json.resize(orvex_series_json(list, count, json.data(), json.size()));
  py::list headers;
  for (size_t i = 0; i < count; ++i) {
    const orvex_series& s = list[i];
    py::dict h;
    h["study_uid"] = Field(s.study_uid);
    h["study_date"] = Field(s.study_date);
    h["study_id"] = Field(s.study_id);
    h["patient_name"] = Field(s.patient_name);
    h["patient_id"] = Field(s.patient_id);
    headers.append(h);
  }
  orvex_free_series(list);
  return py::make_tuple(static_cast<int>(status), json, headers);
}

// (status, text): the structures' JSON on success, else the message.
Outcome List_Structures(const std::string& path, const std::string& table) {
  orvex_structures* list = nullptr;
  char message[1024] = "";
  orvex_status status;
  {
    py::gil_scoped_release free;
    status = orvex_list_structures(path.c_str(), table.empty() ? nullptr : table.c_str(),
                                   &list, message, sizeof message);
  }
  if (status != ORVEX_OK) return {status, std::string(message)};
  std::string json(orvex_structures_json(list, nullptr, 0) + 1, '\0');
  json.resize(orvex_structures_json(list, json.data(), json.size()));
  orvex_free_structures(list);
  return {status, json};
}

// Picture options as the Python side hands them over, checked.
struct Picture_Settings {
  orvex_render_options options;
  std::string views, caption;

  Picture_Settings(const std::string& views_, int size, bool labels, py::object caption_)
      : views(views_) {
    orvex_render_options_init(&options);
    options.views = views.c_str();
    options.view_size = size;
    options.labels = labels;
    if (!caption_.is_none()) {
      caption = caption_.cast<std::string>();
      options.caption = caption.c_str();
    }
  }
};

// (status, message, picture): the picture an H x W x 3 uint8 array on the
// library's memory, freed when the array goes; None on failure.
py::tuple Picture_Of(orvex_status status, const char* message, orvex_image* image) {
  if (status != ORVEX_OK) {
    return py::make_tuple(static_cast<int>(status), std::string(message), py::none());
  }
  auto* owned = new orvex_image(*image);
  const py::capsule owner(owned, [](void* data) {
    auto* i = static_cast<orvex_image*>(data);
    orvex_free_image(i);
    delete i;
  });
  py::array_t<uint8_t> pixels({py::ssize_t{owned->height}, py::ssize_t{owned->width},
                               py::ssize_t{3}},
                              owned->rgb, owner);
  return py::make_tuple(0, std::string(), pixels);
}

using Vertices = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Faces = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Parts: (vertices N x 3, faces M x 3, colour (r, g, b) or None) each.
py::tuple Render(const py::list& parts, const std::string& views, int size, bool labels,
                 py::object caption) {
  Picture_Settings settings(views, size, labels, std::move(caption));
  std::vector<Vertices> vertices;
  std::vector<Faces> faces;
  std::vector<orvex_render_part> list;
  for (const py::handle item : parts) {
    const py::tuple part = item.cast<py::tuple>();
    vertices.push_back(part[0].cast<Vertices>());
    faces.push_back(part[1].cast<Faces>());
    orvex_render_part p{};
    p.vertices = vertices.back().data();
    p.vertex_count = static_cast<size_t>(vertices.back().shape(0));
    p.triangles = faces.back().data();
    p.triangle_count = static_cast<size_t>(faces.back().shape(0));
    if (!part[2].is_none()) {
      const auto colour = part[2].cast<std::tuple<uint8_t, uint8_t, uint8_t>>();
      p.color[0] = std::get<0>(colour);
      p.color[1] = std::get<1>(colour);
      p.color[2] = std::get<2>(colour);
      p.has_color = 1;
    }
    list.push_back(p);
  }
  orvex_image image{};
  char message[512] = "";
  orvex_status status;
  {
    py::gil_scoped_release free;
    status = orvex_render(list.data(), list.size(), &settings.options, &image, message,
                          sizeof message);
  }
  return Picture_Of(status, message, &image);
}

py::tuple Render_File(const std::string& model, const std::string& views, int size,
                      bool labels, py::object caption) {
  Picture_Settings settings(views, size, labels, std::move(caption));
  orvex_image image{};
  char message[512] = "";
  orvex_status status;
  {
    py::gil_scoped_release free;
    status = orvex_render_file(model.c_str(), &settings.options, &image, message,
                               sizeof message);
  }
  return Picture_Of(status, message, &image);
}

// (status, message) of writing an H x W x 3 uint8 array as a PNG file.
std::tuple<int, std::string> Write_Png(
    const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& pixels,
    const std::string& path) {
  if (pixels.ndim() != 3 || pixels.shape(2) != 3) {
    return {ORVEX_ERROR_ARGUMENT, "a picture is an H x W x 3 array"};
  }
  orvex_image image{static_cast<int32_t>(pixels.shape(1)),
                    static_cast<int32_t>(pixels.shape(0)),
                    const_cast<uint8_t*>(pixels.data())};
  char message[512] = "";
  orvex_status status;
  {
    py::gil_scoped_release free;
    status = orvex_write_png(&image, path.c_str(), message, sizeof message);
  }
  return {status, message};
}

std::vector<std::tuple<std::string, double, double>> Presets() {
  std::vector<std::tuple<std::string, double, double>> presets;
  for (size_t i = 0; i < orvex_preset_count(); ++i) {
    const char* name = nullptr;
    double lower = 0, upper = 0;
    orvex_preset(i, &name, &lower, &upper);
    presets.emplace_back(name, lower, upper);
  }
  return presets;
}

}  // namespace

PYBIND11_MODULE(_orvex, m) {
  m.doc() = "The Orvex C interface; use the orvex package, not this module.";
  m.def("convert", &Convert, py::arg("folder"), py::arg("output"),
        py::arg("options"), py::arg("progress"), py::arg("log"));
  m.def("surface", &Surface, py::arg("folder"), py::arg("options"),
        py::arg("progress"), py::arg("log"));
  m.def("check_options", &Check_Options, py::arg("output"), py::arg("options"));
  m.attr("DEFAULTS") = Defaults();
  m.def("list_series", &List_Series, py::arg("folder"));
  m.def("list_structures", &List_Structures, py::arg("path"), py::arg("label_table"));
  m.def("render", &Render, py::arg("parts"), py::arg("views"), py::arg("size"),
        py::arg("labels"), py::arg("caption"));
  m.def("render_file", &Render_File, py::arg("model"), py::arg("views"), py::arg("size"),
        py::arg("labels"), py::arg("caption"));
  m.def("write_png", &Write_Png, py::arg("pixels"), py::arg("path"));
  m.def("presets", &Presets);
  m.def("status_text", [](int status) {
    return std::string(orvex_status_text(static_cast<orvex_status>(status)));
  });
  py::dict statuses;
  const struct {
    const char* name;
    orvex_status status;
  } kStatuses[] = {
      {"OK", ORVEX_OK},
      {"ARGUMENT", ORVEX_ERROR_ARGUMENT},
      {"INPUT", ORVEX_ERROR_INPUT},
      {"SERIES", ORVEX_ERROR_SERIES},
      {"EMPTY", ORVEX_ERROR_EMPTY},
      {"OUTPUT", ORVEX_ERROR_OUTPUT},
      {"CANCELLED", ORVEX_ERROR_CANCELLED},
      {"MEMORY", ORVEX_ERROR_MEMORY},
      {"INTERNAL", ORVEX_ERROR_INTERNAL},
      {"BOUND", ORVEX_ERROR_BOUND},
      {"NOT_VOLUME", ORVEX_ERROR_NOT_VOLUME},
      {"SELF_INTERSECTING", ORVEX_ERROR_SELF_INTERSECTING},
  };
  for (const auto& row : kStatuses) statuses[row.name] = static_cast<int>(row.status);
  m.attr("STATUSES") = statuses;
  const struct {
    const char* name;
    int value;
  } kConstants[] = {
      {"EXTRACT_DEFAULT", ORVEX_EXTRACT_DEFAULT},
      {"EXTRACT_ISO", ORVEX_EXTRACT_ISO},
      {"EXTRACT_RANGE", ORVEX_EXTRACT_RANGE},
      {"EXTRACT_PRESET", ORVEX_EXTRACT_PRESET},
      {"EXTRACT_AUTO", ORVEX_EXTRACT_AUTO},
      {"FRAME_PATIENT", ORVEX_FRAME_PATIENT},
      {"FRAME_CENTRED", ORVEX_FRAME_CENTRED},
      {"FORMAT_BY_EXTENSION", ORVEX_FORMAT_BY_EXTENSION},
      {"FORMAT_STL", ORVEX_FORMAT_STL},
      {"FORMAT_OBJ", ORVEX_FORMAT_OBJ},
      {"FORMAT_PLY", ORVEX_FORMAT_PLY},
      {"FORMAT_3MF", ORVEX_FORMAT_3MF},
      {"KEEP_ALL", ORVEX_KEEP_ALL},
      {"KEEP_LARGEST", ORVEX_KEEP_LARGEST},
      {"MAX_DRAIN_HOLES", ORVEX_MAX_DRAIN_HOLES},
  };
  for (const auto& row : kConstants) m.attr(row.name) = row.value;
}
