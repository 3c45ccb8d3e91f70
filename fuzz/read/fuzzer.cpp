// Fuzzes the read stage: the input becomes one slice file among good phantom
// slices, at the listing position that the compression probe reads, so the
// readability test, the probe, the series choice and the load all see it.
// The good slices are fuzz/series; the seeds in fuzz/read/seeds are
// encodings of one of them, so mutants stay in the same series and reach
// the load.
#include <cstdint>
#include <string>

#include <vtkDICOMReader.h>
#include <vtkSmartPointer.h>

#include "control/quiet_dependencies.h"
#include "control/surface_modeler.h"
#include "harness.h"

namespace {

std::string folder;
std::string target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvex::Quiet_Dependencies();
  folder = orvex::fuzz::Scratch_Copy_Of_Series() + "/series";
  target = orvex::fuzz::Probed_Slice(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::fuzz::Write_Input(target, data, size);
  // No run-log path: the lines are lost, as with an output folder that
  // cannot be opened.
  orvex::SurfaceModeler modeler;
  vtkSmartPointer<vtkDICOMReader> reader = modeler.Read_Dicom(folder.c_str());
  return 0;
}
