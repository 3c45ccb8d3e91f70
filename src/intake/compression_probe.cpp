#include "control/surface_modeler.h"
#include "intake/intake.h"

namespace orvex {

// The answer comes from vtk-dicom's parse of the header, which the scan makes
// anyway. GDCM, as distributed, aborts the process on assertions for some
// file meta headers (also ones vtk-dicom reads), allocates a damaged
// element's declared length (up to 4 GiB), and spins for many seconds
// inflating a damaged deflated data set: it is handed no file here. A
// deflated file, which vtk-dicom cannot parse and the series reader cannot
// load, now counts as a failed read.
void Probe_Compression(SurfaceModeler& modeler, const Header_Check& header) {
  if (!header.parsed || header.elements == 0) {
    Console_Line("Failed Reading Dicom!");
    modeler.Write_Log("Failed Reading Dicom!: 101");
  }
  // A failed read still counts whatever part of the header was parsed.
  if (header.has_derivation) {
    modeler.compression_Dicom = 1;
    Console_Line("compression_Dicom = 1");
    modeler.Write_Log("compression_Dicom: 121");
  }
}

}  // namespace orvex
