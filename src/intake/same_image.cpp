// Whether two slice files hold one image: asked only of files at one place,
// so an ordinary series reads no pixels here.
#include "intake/slice_places.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gdcmImage.h>
#include <gdcmImageReader.h>

#include "platform/platform.h"

namespace orvex {
namespace {

const char* const kImplicitLittle = "1.2.840.10008.1.2";
const char* const kExplicitLittle = "1.2.840.10008.1.2.1";
const char* const kExplicitBig = "1.2.840.10008.1.2.2";

bool Native(const Header_Check& h) {
  const std::string& syntax = h.transfer_syntax;
  return syntax.empty() || syntax == kImplicitLittle ||
         syntax == kExplicitLittle || syntax == kExplicitBig;
}

// The stored values mean the same in both files.
bool Same_Meaning(const Slice_Fields& a, const Slice_Fields& b) {
  return a.rows == b.rows && a.columns == b.columns && a.frames == b.frames &&
         a.samples == b.samples && a.photometric == b.photometric &&
         a.bits_stored == b.bits_stored &&
         a.pixel_representation == b.pixel_representation &&
         a.rescaled == b.rescaled && a.rescale_slope == b.rescale_slope &&
         a.rescale_intercept == b.rescale_intercept;
}

bool Read_Bytes(const std::string& path, std::size_t offset, std::size_t length,
                std::vector<char>* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes->data() + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == length;
}

}  // namespace

const std::vector<char>* Slice_Pixels::Stored() {
  if (!stored_read_) {
    stored_read_ = true;
    const Header_Check& h = entry_.header;
    stored_ok_ = h.pixel_length > 0 &&
                 Read_Bytes(platform::Reader_Path(entry_.path), h.pixel_offset,
                            h.pixel_length, &stored_);
  }
  return stored_ok_ ? &stored_ : nullptr;
}

// A native file's pixel data is its pixels as they lie (the strict walk
// found it; GDCM would parse the elements after it, which the walk does not
// check); a compressed file, which the walk checked whole, is decoded by
// GDCM as the series reader decodes it.
const std::vector<char>* Slice_Pixels::Decoded() {
  if (!decoded_read_) {
    decoded_read_ = true;
    const Header_Check& h = entry_.header;
    if (Native(h)) {
      decoded_ok_ = Stored() != nullptr;
      if (decoded_ok_) decoded_ = stored_;
      const Slice_Fields& f = h.fields;
      const std::size_t samples = static_cast<std::size_t>(f.rows) * f.columns *
                                  f.samples * f.frames;
      if (decoded_ok_ && h.transfer_syntax == kExplicitBig && samples > 0 &&
          decoded_.size() == 2 * samples) {
        for (std::size_t i = 0; i + 1 < decoded_.size(); i += 2) {
          std::swap(decoded_[i], decoded_[i + 1]);
        }
      }
    } else {
      gdcm::ImageReader reader;
      reader.SetFileName(platform::Reader_Path(entry_.path).c_str());
      if (reader.Read()) {
        const gdcm::Image& image = reader.GetImage();
        decoded_.resize(image.GetBufferLength());
        decoded_ok_ = image.GetBuffer(decoded_.data());
      }
    }
  }
  return decoded_ok_ ? &decoded_ : nullptr;
}

bool Same_Image(Slice_Pixels& a, Slice_Pixels& b) {
  const Header_Check& x = a.Entry().header;
  const Header_Check& y = b.Entry().header;
  if (!Same_Meaning(x.fields, y.fields)) return false;
  // Copies of one file hold the same bytes in the same encoding: no decoding
  // (a native value is its pixels; equal compressed streams decode alike).
  if (x.transfer_syntax == y.transfer_syntax && x.pixel_length == y.pixel_length) {
    const std::vector<char>* first = a.Stored();
    const std::vector<char>* second = b.Stored();
    if (first == nullptr || second == nullptr) return false;
    if (*first == *second) return true;
    if (Native(x)) return false;  // the bytes compared are the pixels
  }
  const std::vector<char>* first = a.Decoded();
  const std::vector<char>* second = b.Decoded();
  return first != nullptr && second != nullptr && *first == *second;
}

}  // namespace orvex
