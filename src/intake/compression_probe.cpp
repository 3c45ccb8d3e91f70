#include <gdcmReader.h>

#include "control/surface_modeler.h"
#include "intake/intake.h"
#include "platform/platform.h"

namespace orvex {

void Probe_Compression(SurfaceModeler& modeler, gdcm::Reader& probe,
                       const std::string& path) {
  probe.SetFileName(platform::Reader_Path(path).c_str());
  if (!probe.Read()) {
    Console_Line("Failed Reading Dicom!");
    modeler.Write_Log("Failed Reading Dicom!: 101");
  }
  // A failed read still leaves whatever part of the data set was parsed.
  const gdcm::Tag derivation_description(0x0008, 0x2111);
  if (probe.GetFile().GetDataSet().FindDataElement(derivation_description)) {
    modeler.compression_Dicom = 1;
    Console_Line("compression_Dicom = 1");
    modeler.Write_Log("compression_Dicom: 121");
  }
}

}  // namespace orvex
