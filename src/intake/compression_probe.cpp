#include <fstream>
#include <sstream>
#include <string>

#include <gdcmReader.h>

#include "control/surface_modeler.h"
#include "intake/intake.h"
#include "platform/platform.h"

namespace orvex {
namespace {

// The file's bytes before the pixel data element. The parser stops just past
// that element's tag, VR and length (8 or 12 bytes); the tag itself is found
// in either byte order. Without it, everything the parser read.
std::string Header_Bytes(const std::string& path, long long parsed) {
  std::string bytes(static_cast<size_t>(parsed), '\0');
  std::ifstream(platform::Reader_Path(path), std::ios::binary)
      .read(bytes.data(), parsed);
  const size_t window = bytes.size() < 16 ? 0 : bytes.size() - 16;
  for (const char* tag : {"\xe0\x7f\x10\x00", "\x7f\xe0\x00\x10"}) {
    const size_t at = bytes.rfind(std::string(tag, 4));
    if (at != std::string::npos && at >= window) return bytes.substr(0, at);
  }
  return bytes;
}

}  // namespace

void Probe_Compression(SurfaceModeler& modeler, gdcm::Reader& probe,
                       const std::string& path) {
  // GDCM, as distributed, stops the whole process on an assertion for some
  // headers it cannot parse, and allocates whatever length a damaged element
  // declares (up to 4 GiB) before it finds the file too short. So it is given
  // only a header that vtk-dicom has parsed, and only up to the pixel data:
  // the attribute lives in the header. A header that vtk-dicom finds broken
  // is not handed to GDCM at all; GDCM would fail on it too. A deflated file
  // cannot be cut like this and goes to GDCM whole.
  const Header_Check header = Check_Header(path);
  bool read = false;
  bool derivation = header.has_derivation;
  std::istringstream header_only;  // outlives every use of the reader
  if (!header.Broken()) {
    if (header.deflated) {
      probe.SetFileName(platform::Reader_Path(path).c_str());
    } else {
      header_only.str(Header_Bytes(path, header.header_bytes));
      probe.SetStream(header_only);
    }
    const gdcm::Tag pixel_data(0x7fe0, 0x0010);
    read = probe.ReadUpToTag(pixel_data);
    // A failed read still leaves whatever part of the data set was parsed.
    const gdcm::Tag derivation_description(0x0008, 0x2111);
    derivation =
        probe.GetFile().GetDataSet().FindDataElement(derivation_description);
  }
  if (!read) {
    Console_Line("Failed Reading Dicom!");
    modeler.Write_Log("Failed Reading Dicom!: 101");
  }
  if (derivation) {
    modeler.compression_Dicom = 1;
    Console_Line("compression_Dicom = 1");
    modeler.Write_Log("compression_Dicom: 121");
  }
}

}  // namespace orvex
