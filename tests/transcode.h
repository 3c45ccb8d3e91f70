// Compressed copies of a series, made with GDCM as an archive or a PACS
// export would make them, and a compressed slice spoiled so it no longer
// decodes.
#ifndef ORVEX_TESTS_TRANSCODE_H
#define ORVEX_TESTS_TRANSCODE_H

#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gdcmTransferSyntax.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support.h"

namespace orvex::test {

// The encodings a series is transcoded to, all lossless.
struct Encoding {
  const char* name;
  gdcm::TransferSyntax::TSType syntax;
};
inline constexpr Encoding kLosslessEncodings[] = {
    {"JPEG 2000", gdcm::TransferSyntax::JPEG2000Lossless},
    {"JPEG-LS", gdcm::TransferSyntax::JPEGLSLossless},
    {"JPEG lossless", gdcm::TransferSyntax::JPEGLosslessProcess14_1},
    {"RLE", gdcm::TransferSyntax::RLELossless},
    {"implicit VR", gdcm::TransferSyntax::ImplicitVRLittleEndian},
};

// Writes every file of `from` to `to` (created) in `syntax`, under the same
// name. False with `error` set when one does not convert.
inline bool Transcode_Series(const std::string& from, const std::string& to,
                             gdcm::TransferSyntax::TSType syntax,
                             std::string* error) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name[0] == '.') continue;
    gdcm::ImageReader reader;
    reader.SetFileName(entry.path().c_str());
    gdcm::ImageChangeTransferSyntax change;
    change.SetTransferSyntax(syntax);
    if (!reader.Read()) {
      *error = "cannot read " + name;
      return false;
    }
    change.SetInput(reader.GetImage());
    if (!change.Change()) {
      *error = "cannot transcode " + name;
      return false;
    }
    gdcm::ImageWriter writer;
    writer.SetFile(reader.GetFile());
    writer.SetImage(change.GetOutput());
    writer.SetFileName((to + "/" + name).c_str());
    if (!writer.Write()) {
      *error = "cannot write " + name;
      return false;
    }
  }
  return true;
}

// Overwrites the compressed stream of the file at `path`, past its first
// 200 bytes, with 0xFF bytes, keeping every length: the file still parses,
// the decoder fails. False when the file holds no JPEG 2000 stream.
inline bool Spoil_Jpeg2000_Stream(const std::string& path) {
  std::string bytes = Read_File(path);
  const std::string start_of_stream("\xFF\x4F\xFF\x51", 4);
  const size_t at = bytes.find(start_of_stream);
  if (at == std::string::npos || at + 400 > bytes.size()) return false;
  std::fill(bytes.begin() + at + 200, bytes.end() - 20, '\xFF');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return true;
}

}  // namespace orvex::test

#endif  // ORVEX_TESTS_TRANSCODE_H
