#include "render/png.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/temporary_files.h"

namespace orvex::render {
namespace {

void Append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  // No exception may cross libpng's C frames: its own error path instead.
  bool grown = true;
  try {
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) png_error(png, "out of memory");
}

void Flush(png_structp) {}

// libpng reports errors by longjmp from this handler's caller; the text is
// kept for the message.
void On_Error(png_structp png, png_const_charp text) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  *error = text != nullptr ? text : "unknown error";
  png_longjmp(png, 1);
}

void On_Warning(png_structp, png_const_charp) {}

}  // namespace

bool Encode_Png(const uint8_t* rgb, int width, int height,
                std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  // PNG's own bound on a side is 2^31 - 1; libpng's default, 10^6.
  if (rgb == nullptr || width <= 0 || height <= 0 || width > 1000000 || height > 1000000) {
    *error = "PNG: a picture needs pixels and a size of 1 to 1000000 a side";
    return false;
  }
  std::string message;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, On_Error, On_Warning);
  if (png == nullptr) {
    *error = "PNG: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Nothing with a destructor lives between here and the calls that may
  // jump back.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "PNG: " + (message.empty() ? std::string("out of memory") : message);
    out->clear();
    return false;
  }
  png_set_write_fn(png, out, Append, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Flat backgrounds and smooth shading pack well with the sub filter and
  // the fastest compression: measured on the large phantom's four views
  // (2048 x 578), 52 KB in 0.021 s, against 54 KB in 0.085 s at zlib's
  // default level.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb + 3 * static_cast<size_t>(y) * width));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

Pending_File::~Pending_File() {
  if (!temporary_.empty()) std::remove(temporary_.c_str());
}

bool Pending_File::Write(const std::vector<uint8_t>& bytes, const std::string& path,
                         std::string* error) {
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  path_ = path;
  const std::string temporary = platform::Create_Temporary_Beside(path);
  if (temporary.empty()) {
    *error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0;
  int saved = ok ? 0 : errno;
  if (ok && !platform::Write_All(fd, bytes.data(), bytes.size())) {
    saved = errno;
    ok = false;
  }
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    std::remove(temporary.c_str());
    *error = "cannot write " + path + ": " + std::strerror(saved);
    return false;
  }
  temporary_ = temporary;
  return true;
}

bool Pending_File::Commit(std::string* error) {
  const std::string temporary = std::move(temporary_);
  temporary_.clear();
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    *error = "cannot replace " + path_ + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool Write_File_Whole(const std::vector<uint8_t>& bytes, const std::string& path,
                      std::string* error) {
  Pending_File file;
  return file.Write(bytes, path, error) && file.Commit(error);
}

}  // namespace orvex::render
