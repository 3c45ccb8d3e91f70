// The steps of the read stage that run inside Read_Dicom.
#ifndef ORVEX_INTAKE_INTAKE_H
#define ORVEX_INTAKE_INTAKE_H

#include <string>

class vtkAlgorithmOutput;
namespace gdcm {
class Reader;
}

namespace orvex {

class SurfaceModeler;

// Sets compression_Dicom when the file at `path` carries (0008,2111)
// Derivation Description; presence alone decides, the value is not read.
void Probe_Compression(SurfaceModeler& modeler, gdcm::Reader& probe,
                       const std::string& path);

// Measures maximum, minimum, mean and standard deviation of the loaded image
// into the modeler and reports them.
void Measure_Statistics(SurfaceModeler& modeler, vtkAlgorithmOutput* image);

}  // namespace orvex

#endif  // ORVEX_INTAKE_INTAKE_H
