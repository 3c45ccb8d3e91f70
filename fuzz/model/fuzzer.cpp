// Fuzzes the reading and rendering of model files through the C interface:
// the first byte of an input picks the file's extension, the rest is the
// file. Any file from anyone must be rendered or refused with a message;
// it must never crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "orvex/convert.h"

namespace {

std::string folder;
constexpr const char* kExtensions[] = {".stl", ".obj", ".ply", ".3mf", ".txt"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = orvex::fuzz::Scratch_Copy_Of_Series();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string path =
      folder + "/model" + kExtensions[data[0] % std::size(kExtensions)];
  orvex::fuzz::Write_New_Input(path, data + 1, size - 1);
  orvex_render_options options;
  orvex_render_options_init(&options);
  options.views = "anterior,oblique";
  options.view_size = 16;
  orvex_image image{};
  char message[256] = "";
  const orvex_status status =
      orvex_render_file(path.c_str(), &options, &image, message, sizeof message);
  if (status == ORVEX_OK) {
    if (image.rgb == nullptr || image.width != 32 || image.height <= 16) std::abort();
  } else if (image.rgb != nullptr || message[0] == '\0') {
    std::abort();
  }
  orvex_free_image(&image);
  return 0;
}
