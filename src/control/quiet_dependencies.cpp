/*
 * Turns off VTK's global warning display and GDCM's warning, error and debug traces.
 */
#include "control/quiet_dependencies.h"

#include <gdcmTrace.h>
#include <vtkObject.h>

namespace orvex {

void Quiet_Dependencies() {
  vtkObject::GlobalWarningDisplayOff();
  gdcm::Trace::WarningOff();
  gdcm::Trace::ErrorOff();
  gdcm::Trace::DebugOff();
}

}  // namespace orvex
