/*
 * Makes a conversion's pictures: a captioned preview that goes to disk in two steps, and a
 * thumbnail returned as bytes. Check_Preview_Options has to run first, because Preview_Png parses
 * the view names again outside its try block. Make_Preview then renders, encodes and writes into
 * the caller's Pending_File, and Put_Preview commits that same object later, so both need the same
 * options and file. A null or empty preview path turns the check and both steps into no-ops.
 * Renderer errors become Conversion_Error, except for the thumbnail, where they give an empty
 * result.
 */
#include "control/preview_stage.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "control/conversion.h"
#include "control/surface_modeler.h"
#include "render/thumbnail.h"

namespace orvex {
namespace {

[[noreturn]] void Fail(orvex_status status, std::string message) {
  throw Conversion_Error{status, std::move(message)};
}

bool Ends_In_Png(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // for which its behaviour is undefined.
  std::transform(end.begin(), end.end(), end.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return end == ".png";
}

// 1234567 as "1,234,567".
std::string Grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  // Works from the right, so an insert never shifts a position still to come: seven digits take
  // commas at 4 and then 1, while three digits start at 0 and get none.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return (n < 0 ? "-" : "") + digits;
}

}  // namespace

// The part borrows the mesh's arrays by pointer, so the mesh must outlive it and its vectors must
// not be resized meanwhile.
render::Part Picture_Part(const Mesh& mesh, bool closed, const render::Colour& colour) {
  render::Part part;
  part.points = mesh.points.data();
  part.vertex_count = mesh.Vertex_Count();
  part.triangles = mesh.triangles.data();
  part.triangle_count = mesh.Triangle_Count();
  part.colour = colour;
  part.closed = closed;
  return part;
}

void Check_Preview_Options(const orvex_convert_options& o) {
  if (o.preview == nullptr || *o.preview == '\0') return;
  const std::string preview = o.preview;
  try {
    render::Parse_Views(o.preview_views != nullptr ? o.preview_views : "");
  } catch (const render::Render_Error& error) {
    Fail(ORVEX_ERROR_ARGUMENT, error.what());
  }
  // Zero passes because Preview_Png then leaves the renderer's default size alone; both bounds are
  // themselves allowed.
  if (o.preview_size != 0 &&
      (o.preview_size < render::kMinViewSize || o.preview_size > render::kMaxViewSize)) {
    Fail(ORVEX_ERROR_ARGUMENT, "the preview size must lie in " +
                                   std::to_string(render::kMinViewSize) + ".." +
                                   std::to_string(render::kMaxViewSize) +
                                   " pixels, not " + std::to_string(o.preview_size));
  }
  if (!Ends_In_Png(preview)) {
    Fail(ORVEX_ERROR_ARGUMENT, "the preview " + preview + " is a PNG file: its name must end in .png");
  }
}

// Number " 4 ", description "Chest" and an empty UID give "Series 4: Chest, no UID". A number made
// only of blanks is left out, as an empty description is.
std::string Series_Title(const Slice_Fields& first, const std::string& uid) {
  std::string title = "Series";
  const std::size_t digits = first.series_number.find_first_not_of(' ');
  if (digits != std::string::npos) {
    title += " " + first.series_number.substr(digits, first.series_number.find_last_not_of(' ') - digits + 1);
  }
  if (!first.description.empty()) title += ": " + first.description;
  return title + (uid.empty() ? ", no UID" : ", UID " + uid);
}

std::vector<std::string> Preview_Caption(const std::string& series_title,
                                         const orvex_report& r, std::size_t structures) {
  std::string what;
  if (r.extract == ORVEX_EXTRACT_LABELS) {
    what = std::to_string(structures) + (structures == 1 ? " structure" : " structures") +
           " of a segmentation, each in its colour";
  } else if (r.extract == ORVEX_EXTRACT_ISO) {
    // A filled table_row marks the iso-value as chosen automatically, and the row's label then
    // follows in brackets; otherwise the text is just, say, "iso-value 300 HU".
    what = (r.table_row[0] != '\0' ? "automatic iso-value " : "iso-value ") +
           Number_Text(r.iso) + " HU";
    if (r.table_row[0] != '\0') what += " (" + std::string(r.table_row) + ")";
  } else {
    what = (r.preset[0] != '\0' ? std::string(r.preset) + " preset " : "range ") +
           Number_Text(r.range[0]) + ".." + Number_Text(r.range[1]) + " HU";
  }
  what += r.frame == ORVEX_FRAME_CENTRED ? ", centred frame" : ", patient frame";
  char volume[96];
  // A volume of 2534567.4 reads "2,534,567 mm3 (2534.6 cm3)". snprintf would cut a longer text to
  // the buffer instead of running past it.
  std::snprintf(volume, sizeof volume, "%s mm3 (%.1f cm3)",
                Grouped(std::llround(r.volume_mm3)).c_str(), r.volume_mm3 / 1000);
  const std::string figures =
      Grouped(r.triangles) + " triangles, " + Grouped(r.components) +
      (r.components == 1 ? " component, " : " components, ") +
      (r.closed ? "closed, " : "open, ") + "volume " + volume;
  return {series_title, what, figures};
}

std::vector<uint8_t> Preview_Png(const std::vector<render::Part>& parts,
                                 const orvex_convert_options& o,
                                 const std::vector<std::string>& caption) {
  render::Preview_Options options;
  options.views = render::Parse_Views(o.preview_views != nullptr ? o.preview_views : "");
  if (o.preview_size != 0) options.view_size = o.preview_size;
  options.caption = caption;
  render::Picture picture;
  try {
    picture = render::Render_Preview(parts, options);
  } catch (const render::Render_Error& error) {
    // Gives a model with nothing to show its own status, apart from a request the renderer
    // refuses.
    Fail(error.Empty() ? ORVEX_ERROR_EMPTY : ORVEX_ERROR_ARGUMENT,
         std::string("no preview: ") + error.what());
  }
  std::vector<uint8_t> png;
  std::string error;
  if (!render::Encode_Png(picture, &png, &error)) Fail(ORVEX_ERROR_OUTPUT, error);
  return png;
}

void Make_Preview(const std::vector<render::Part>& parts, const orvex_convert_options& options,
                  const std::vector<std::string>& caption, orvex_report& report,
                  render::Pending_File& file) {
  if (options.preview == nullptr || *options.preview == '\0') return;
  // The time covers rendering, encoding and writing the pending file; a failure throws before it
  // is stored in the report.
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  if (!file.Write(Preview_Png(parts, options, caption), options.preview, &error)) {
    Fail(ORVEX_ERROR_OUTPUT, error + "; no model written");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  report.preview_seconds = took.count();
}

// model_written changes only the wording of the error, so the caller must pass what really
// happened to the model.
void Put_Preview(const orvex_convert_options& options, bool model_written,
                 render::Pending_File& file) {
  if (options.preview == nullptr || *options.preview == '\0') return;
  std::string error;
  if (!file.Commit(&error)) {
    Fail(ORVEX_ERROR_OUTPUT, error + (model_written ? "; the model was written, the preview was not"
                                                    : "; no preview written"));
  }
}

std::vector<uint8_t> Model_Thumbnail(const std::vector<render::Part>& parts) {
  try {
    // A Render_Error costs only the thumbnail, not the model; other exceptions still pass through.
    return render::Thumbnail_Png(parts);
  } catch (const render::Render_Error&) {
    return {};
  }
}

}  // namespace orvex
