// The C interface's pictures: parts of a model, or a model file, rendered
// into the library's memory, and pictures written as PNG files.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "capi/boundary.h"
#include "formats/model_reader.h"
#include "orvex/convert.h"
#include "render/png.h"
#include "render/preview.h"

namespace {

namespace render = orvex::render;
using orvex::capi::Copy_Text;

using orvex::capi::Current_Failure;
using orvex::capi::Failure;

// Runs the work of one C call and turns whatever it throws into a status and a message, so that
// the callers below have one path out. The handlers go from the particular to the general: a
// Failure passes through as it is, a Render_Error is sorted by its Empty flag, and anything else
// is left to Current_Failure, called while the exception is still being handled.
template <typename Work>
Failure Guarded(Work&& work) {
  try {
    work();
    return {ORVEX_OK, std::string()};
  } catch (const Failure& failure) {
    return failure;
  } catch (const render::Render_Error& error) {
    return {error.Empty() ? ORVEX_ERROR_EMPTY : ORVEX_ERROR_ARGUMENT, error.what()};
  } catch (...) {
    return Current_Failure();
  }
}

// A null message buffer is allowed: the status is then all the caller learns. On success the empty
// message is copied too.
orvex_status Finish(const Failure& failure, char* message, size_t size) {
  if (message != nullptr) Copy_Text(message, size, failure.message);
  return failure.status;
}

// The caller's options; `no_caption` true when it gave none (null).
render::Preview_Options Options_Of(const orvex_render_options* given, bool* no_caption) {
  orvex_render_options o;
  // The defaults come first, so null options mean exactly what orvex_render_options_init sets:
  // labels on, everything else zero or null.
  orvex_render_options_init(&o);
  if (given != nullptr && !orvex::capi::Read_Versioned(given, &o)) {
    throw Failure{ORVEX_ERROR_ARGUMENT,
                  "the options were not set up by orvex_render_options_init"};
  }
  render::Preview_Options options;
  options.views = render::Parse_Views(o.views != nullptr ? o.views : "");
  // Zero means not given and keeps the view size that Preview_Options starts with.
  if (o.view_size != 0) options.view_size = o.view_size;
  options.labels = o.labels != 0;
  *no_caption = o.caption == nullptr;
  const std::string caption = o.caption != nullptr ? o.caption : "";
  // Cuts the caption at its newlines. "a\nb" gives two lines, and "a\n" gives "a" and an empty
  // line, because the loop still runs when at equals the size. An empty caption gives no line at
  // all and is not the same as a null one, which orvex_render_file replaces with its own.
  for (size_t at = 0; !caption.empty() && at <= caption.size();) {
    size_t end = caption.find('\n', at);
    if (end == std::string::npos) end = caption.size();
    options.caption.push_back(caption.substr(at, end - at));
    at = end + 1;
  }
  return options;
}

// The picture into the caller's struct, on memory it frees with
// orvex_free_image.
void Hand_Over(const render::Picture& picture, orvex_image* image) {
  // Taken with malloc because orvex_free_image gives it back with free. The image's fields are set
  // only after the allocation has succeeded, so a failure leaves the struct as the caller of
  // Hand_Over cleared it.
  auto* rgb = static_cast<uint8_t*>(std::malloc(picture.rgb.size()));
  if (rgb == nullptr) throw std::bad_alloc();
  std::memcpy(rgb, picture.rgb.data(), picture.rgb.size());
  image->width = picture.width;
  image->height = picture.height;
  image->rgb = rgb;
}

// "/scans/skull.stl" gives "skull.stl"; a path without a slash is returned whole.
std::string Base_Name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

extern "C" {

void orvex_render_options_init(orvex_render_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->labels = 1;
}

orvex_status orvex_render(const orvex_render_part* parts, size_t part_count,
                          const orvex_render_options* options, orvex_image* image,
                          char* message, size_t message_size) {
  // Cleared before anything can fail, so after an error the struct holds no pixels and may still
  // go to orvex_free_image. Pixels from an earlier call must be freed first, as this drops the
  // pointer to them.
  if (image != nullptr) *image = orvex_image{};
  return Finish(Guarded([&] {
                  // Null parts are accepted with a count of zero, which hands Render_Preview an
                  // empty list.
                  if (image == nullptr || (parts == nullptr && part_count > 0)) {
                    throw Failure{ORVEX_ERROR_ARGUMENT, "image and parts must not be null"};
                  }
                  bool no_caption = false;
                  const render::Preview_Options settings = Options_Of(options, &no_caption);
                  std::vector<render::Part> list(part_count);
                  for (size_t i = 0; i < part_count; ++i) {
                    const orvex_render_part& p = parts[i];
                    // The part only points at the caller's arrays, which must stay unchanged until
                    // the call returns.
                    list[i].points = p.vertices;
                    list[i].vertex_count = p.vertex_count;
                    list[i].triangles = p.triangles;
                    list[i].triangle_count = p.triangle_count;
                    if (p.has_color) {
                      list[i].colour = {{p.color[0], p.color[1], p.color[2]}};
                    }
                  }
                  Hand_Over(render::Render_Preview(list, settings), image);
                }),
                message, message_size);
}

orvex_status orvex_render_file(const char* model, const orvex_render_options* options,
                               orvex_image* image, char* message, size_t message_size) {
  if (image != nullptr) *image = orvex_image{};
  return Finish(Guarded([&] {
                  if (image == nullptr || model == nullptr) {
                    throw Failure{ORVEX_ERROR_ARGUMENT, "model and image must not be null"};
                  }
                  bool no_caption = false;
                  render::Preview_Options settings = Options_Of(options, &no_caption);
                  // Must outlive the rendering: the parts listed below point into the meshes of
                  // its pieces.
                  orvex::Read_Model read;
                  std::string error;
                  if (!orvex::Read_Model_File(model, &read, &error)) {
                    throw Failure{ORVEX_ERROR_INPUT, error};
                  }
                  std::vector<render::Part> list;
                  size_t triangles = 0;
                  for (const orvex::Model_Piece& piece : read.pieces) {
                    render::Part part;
                    part.points = piece.mesh.points.data();
                    part.vertex_count = piece.mesh.Vertex_Count();
                    part.triangles = piece.mesh.triangles.data();
                    part.triangle_count = piece.mesh.Triangle_Count();
                    if (piece.has_colour) part.colour = piece.colour;
                    triangles += part.triangle_count;
                    list.push_back(part);
                  }
                  // A caption is made up only when the caller gave null. For cube.stl with 12
                  // triangles it names the file and its format, then "12 triangles"; with two
                  // pieces ", 2 pieces by colour" follows.
                  if (no_caption) {
                    settings.caption = {Base_Name(model) + " (" + read.format + "): " +
                                        std::to_string(triangles) + " triangles" +
                                        (list.size() > 1 ? ", " + std::to_string(list.size()) +
                                                               " pieces by colour"
                                                         : std::string())};
                  }
                  Hand_Over(render::Render_Preview(list, settings), image);
                }),
                message, message_size);
}

orvex_status orvex_write_png(const orvex_image* image, const char* path, char* message,
                             size_t message_size) {
  return Finish(Guarded([&] {
                  if (image == nullptr || path == nullptr || image->rgb == nullptr) {
                    throw Failure{ORVEX_ERROR_ARGUMENT, "image, its pixels and path must not be null"};
                  }
                  std::vector<uint8_t> png;
                  std::string error;
                  // The whole PNG is encoded in memory before the file is touched, so pixels or
                  // sizes that cannot be encoded leave a file already at the path as it was. They
                  // count as a wrong argument, a failed write as an output error.
                  if (!render::Encode_Png(image->rgb, image->width, image->height, &png, &error)) {
                    throw Failure{ORVEX_ERROR_ARGUMENT, error};
                  }
                  if (!render::Write_File_Whole(png, path, &error)) {
                    throw Failure{ORVEX_ERROR_OUTPUT, error};
                  }
                }),
                message, message_size);
}

// Clears the struct after freeing it, so a second call on the same image frees a null pointer,
// which does nothing.
void orvex_free_image(orvex_image* image) {
  if (image == nullptr) return;
  std::free(image->rgb);
  *image = orvex_image{};
}

}  // extern "C"
