// Orvex: one call turns a folder of CT slice files (one DICOM series) into a
// binary STL surface model at one intensity (the iso-value, in Hounsfield
// units), centred on the image volume.
//
// This header declares that call alone; the rest of what the library
// exports is the C interface of <orvex/convert.h>.
#ifndef ORVEX_H
#define ORVEX_H

#include <string>

#if defined(ORVEX_BUILDING_LIBRARY)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

// Reads the series in `dicom_Path`, extracts the iso-surface and writes
// `save_Path`/`file_Name`.stl plus the run log `save_Path`/logFile.txt.
//
// - dicom_Path: folder holding the slice files of one series (flat; dot-names
//   and subfolders are passed over). Paths are byte strings, used as given.
// - save_Path: output folder; its last level is created when missing.
// - file_Name: base name of the model; ".stl" is appended.
// - auto_Mode: true chooses the iso-value from the image's intensity
//   statistics; false uses set_value.
// - set_value: the manual iso-value in Hounsfield units (ignored when
//   auto_Mode is true). No range is enforced.
// - status: may be null. The pointer is stored; the integer it points to is
//   never read or written.
//
// Returns true only when the model file now holds at least one triangle.
// Returns false when nothing was written: no slice loaded, a series that could
// not be read whole, an empty surface, an output that could not be written, or
// an internal error before the model was in place. No exception leaves the
// call. A model left by an earlier call under the same name is replaced only
// by a complete new one; a call that writes no model removes it, so that the
// presence of the file always means this call's model. A model or run-log
// path that is a DICOM file of dicom_Path (a slice so named, or a link to
// one) is never written: the call then writes nothing at all, prints one line
// saying which ("Model file would replace a DICOM file of the input: nothing
// written") and returns false.
//
// Progress lines go to standard output (skip notices to standard error) and to
// the run log. The call runs synchronously in the caller's thread; the
// surface extraction also runs on VTK's SMP worker threads (TBB in Debian's
// VTK, one per core unless the host sets vtkSMPTools::Initialize). The three
// strings cross the library boundary by value, so a host must be built against
// the same C++ standard library (libstdc++, new string ABI).
ORVEX_API bool Orvex(std::string dicom_Path, std::string save_Path,
                     std::string file_Name, bool auto_Mode, int set_value,
                     int* status);

#endif  // ORVEX_H
