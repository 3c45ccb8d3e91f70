#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <vtkDICOMReader.h>
#include <vtkDirectory.h>
#include <vtkStringArray.h>

#include "control/stage_observer.h"
#include "control/surface_modeler.h"
#include "intake/series_reader.h"
#include "intake/intake.h"
#include "platform/platform.h"

namespace orvex {
namespace {

// The listing position whose entry the compression probe reads.
constexpr int32_t kProbePosition = 5;

const char* const kSeveralSeries =
    "Several series in the folder: the one with the most slices is read";

// The folder's entry names in byte order. The raw listing order of a Linux
// file system differs between machines and between copies of one folder; the
// order fixes which entry is probed and the order of the file list.
std::vector<std::string> Sorted_Listing(const char* folder) {
  auto directory = vtkSmartPointer<vtkDirectory>::New();
  directory->Open(folder);
  std::vector<std::string> names;
  const vtkIdType count = directory->GetNumberOfFiles();
  names.reserve(static_cast<size_t>(count));
  for (vtkIdType i = 0; i < count; ++i) names.emplace_back(directory->GetFile(i));
  std::sort(names.begin(), names.end());
  return names;
}

// Asked of the full path as it stands: vtkDirectory would resolve a relative
// path against the folder it listed, a second time.
bool Is_Directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

vtkSmartPointer<vtkDICOMReader> SurfaceModeler::Read_Dicom(
    const char* dicom_Path) {
  Console_Line("");
  Console_Line("In Read_Dicom Function");
  Write_Log("In Read_Dicom Function: 54");

  vtkSmartPointer<vtkDICOMReader> reader =
      vtkSmartPointer<SeriesReader>::New();
  auto files = vtkSmartPointer<vtkStringArray>::New();
  const std::vector<std::string> names = Sorted_Listing(dicom_Path);

  // Accepted files: the path as listed (for notices), the reader's form, and
  // the header of each. Damaged files: their headers, as far as they go.
  std::vector<std::string> listed, accepted, series;
  std::vector<Header_Check> headers, damaged;

  const auto count = static_cast<int32_t>(names.size());
  for (int32_t i = 0; i < count; ++i) {
    const std::string& name = names[i];
    if (name.empty() || name[0] == '.') continue;
    const std::string path = std::string(dicom_Path) + "/" + name;
    const std::string& reader_path = platform::Reader_Path(path);
    // The reader's own CanReadFile crashes on some headers (see
    // Check_Header); this is the same test, done safely.
    const Header_Check header =
        Is_Directory(path) ? Header_Check{} : Check_Header(reader_path);
    if (header.Readable_Slice()) {
      listed.push_back(path);
      accepted.push_back(reader_path);
      series.push_back(header.series_uid);
      headers.push_back(header);
    } else {
      std::fprintf(stderr, "Skipping file %s\n", path.c_str());
      if (header.Damaged()) damaged.push_back(header);
    }
    if (i == kProbePosition) Probe_Compression(*this, header);
  }

  // Scanner exports often hold several series (a scout, thick and thin
  // reconstructions, a summary page). Handed all of them, the reader would
  // quietly load one of its own choosing, often a small one.
  const std::vector<bool> keep = Largest_Series(series);
  bool several = false;
  const Header_Check* chosen = nullptr;
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (keep[i]) {
      files->InsertNextValue(accepted[i]);
      chosen = &headers[i];
    } else {
      std::fprintf(stderr, "Skipping file %s\n", listed[i].c_str());
      several = true;
    }
  }
  if (several) {
    Console_Line(kSeveralSeries);
    Write_Log(kSeveralSeries);
  }
  Stage_Done(Stage::kListing);

  reader->SetFileNames(files);
  // BottomUp (the reader's default, stated here because the model's frame
  // depends on it): image rows run bottom to top and the slices toward the
  // feet, so the grid's y and z axes are the patient's anterior and inferior.
  // The model stage's two half-turns negate y and z, which puts the model in
  // the patient's LPS axes. With FileNative rows it would come out upside down.
  // AutoRescale stays on (default): voxels are in Hounsfield units, the units
  // of the iso-value tables.
  reader->SetMemoryRowOrderToBottomUp();
  reader->Update();

  // A slice cut short loads in part without complaint; the reader only
  // records the error. One cut short in its header is not loaded at all, and
  // the rest would load without it. Such a series is never turned into a
  // model, nor is one that a damaged file may belong to.
  const bool damaged_member =
      chosen != nullptr &&
      std::any_of(damaged.begin(), damaged.end(), [&](const Header_Check& d) {
        return Damaged_File_Stops_Series(d, *chosen);
      });
  if (files->GetNumberOfValues() > 0 &&
      (reader->GetErrorCode() != 0 || damaged_member)) {
    series_Incomplete = 1;
    Console_Line("Series could not be read whole: no model will be written");
    Write_Log("Series could not be read whole: no model will be written");
  }

  Stage_Done(Stage::kLoad);

  Measure_Statistics(*this, reader->GetOutputPort());
  Stage_Done(Stage::kStatistics);
  return reader;
}

}  // namespace orvex
