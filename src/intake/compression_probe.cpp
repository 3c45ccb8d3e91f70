#include <gdcmReader.h>

#include "control/surface_modeler.h"
#include "intake/intake.h"
#include "platform/platform.h"

namespace orvex {

void Probe_Compression(SurfaceModeler& modeler, gdcm::Reader& probe,
                       const std::string& path) {
  // GDCM, as distributed, stops the whole process on assertions for headers
  // it cannot parse (also for some that vtk-dicom reads), and allocates a
  // damaged element's declared length, up to 4 GiB. The header parse that
  // the scan makes anyway answers the same question for every file it can
  // read; GDCM reads only what it alone can: a deflated data set.
  const Header_Check header = Check_Header(path);
  bool read = header.parsed && header.elements > 0;
  bool derivation = header.has_derivation;
  if (header.deflated) {
    probe.SetFileName(platform::Reader_Path(path).c_str());
    read = probe.ReadUpToTag(gdcm::Tag(0x7fe0, 0x0010));  // not the pixels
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
