/*
 * Loads a DICOM folder, extracts an iso-surface, centres and turns it and writes it as STL, timing
 * each stage. Every filter is updated explicitly before its stage is closed, since VTK would
 * otherwise defer the work into a later stage's time. The stages run in the order of the Stage
 * enum, whose values index both the timings and the stage names.
 */
#include "reference/reference_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <locale>
#include <sstream>
#include <vector>

#include <vtkAlgorithmOutput.h>
#include <vtkDICOMReader.h>
#include <vtkDirectory.h>
#include <vtkImageData.h>
#include <vtkImageHistogramStatistics.h>
#include <vtkMarchingCubes.h>
#include <vtkPolyData.h>
#include <vtkSTLWriter.h>
#include <vtkSmartPointer.h>
#include <vtkStringArray.h>
#include <vtkTransform.h>
#include <vtkTransformPolyDataFilter.h>

namespace orvex::reference {
namespace {

using Clock = std::chrono::steady_clock;

// The classic locale keeps the decimal point whatever the global locale is. The stream's default
// precision gives six significant digits, so 123.456789 becomes 123.457.
std::string Number(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

std::string Point_Line(const char* x, const char* y, const char* z,
                       const double p[3]) {
  return std::string(x) + Number(p[0]) + y + Number(p[1]) + z + Number(p[2]);
}


// Updates at once so that the caller can read the output's centre, and returns the filter, not its
// output, so that the next stage can connect to its port.
vtkSmartPointer<vtkTransformPolyDataFilter> Transformed(
    vtkTransform* transform, vtkAlgorithmOutput* input) {
  auto filter = vtkSmartPointer<vtkTransformPolyDataFilter>::New();
  filter->SetTransform(transform);
  filter->SetInputConnection(input);
  filter->Update();
  return filter;
}

}  // namespace

const char* Stage_Name(int stage) {
  static const char* const names[kStageCount] = {
      "listing", "load", "statistics", "copy", "extraction", "turns", "STL write"};
  return names[stage];
}

vtkSmartPointer<vtkStringArray> Sorted_Files(const std::string& folder) {
  auto directory = vtkSmartPointer<vtkDirectory>::New();
  directory->Open(folder.c_str());
  std::vector<std::string> names;
  for (vtkIdType i = 0; i < directory->GetNumberOfFiles(); ++i) {
    const std::string name = directory->GetFile(i);
    const std::string path = folder + "/" + name;
    struct stat st {};
    // The dot test also drops the . and .. entries. stat follows symbolic links, so a link to a
    // regular file is kept.
    if (name[0] == '.' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    names.push_back(path);
  }
  // The order is by bytes, not by number: IM10 comes before IM2.
  std::sort(names.begin(), names.end());
  auto files = vtkSmartPointer<vtkStringArray>::New();
  for (const std::string& path : names) files->InsertNextValue(path);
  return files;
}

Result Run(const std::string& folder, double iso_value,
           const std::string& stl_path) {
  Result result;
  Clock::time_point mark = Clock::now();
  // Charges the time since the last mark to the given stage and moves the mark, so the stages
  // leave no gaps and whatever runs between two calls counts towards the later one.
  const auto stage_done = [&](int stage) {
    const Clock::time_point now = Clock::now();
    result.seconds[stage] = std::chrono::duration<double>(now - mark).count();
    mark = now;
  };

  const vtkSmartPointer<vtkStringArray> files = Sorted_Files(folder);
  stage_done(kListing);

  auto reader = vtkSmartPointer<vtkDICOMReader>::New();
  reader->SetFileNames(files);
  reader->Update();
  stage_done(kLoad);

  auto statistics = vtkSmartPointer<vtkImageHistogramStatistics>::New();
  statistics->SetInputConnection(reader->GetOutputPort());
  // The result is not read afterwards; the update makes the pass over the image happen here, where
  // it is timed.
  statistics->Update();
  stage_done(kStatistics);

  auto image = vtkSmartPointer<vtkImageData>::New();
  image->DeepCopy(reader->GetOutput());
  stage_done(kCopy);

  auto cubes = vtkSmartPointer<vtkMarchingCubes>::New();
  cubes->SetInputData(image);
  cubes->SetValue(0, iso_value);
  cubes->Update();
  stage_done(kExtraction);

  double volume[3];
  image->GetCenter(volume);
  result.volume_line =
      Point_Line("volume_x: ", ", volume_y: ", ", volume_z: ", volume);
  auto centring = vtkSmartPointer<vtkTransform>::New();
  // Brings the volume's centre to the origin, not the surface's, so the first line shows how far
  // the surface's bounding box lies off the volume's centre.
  centring->Translate(-volume[0], -volume[1], -volume[2]);
  auto centred = Transformed(centring, cubes->GetOutputPort());
  double first[3];
  centred->GetOutput()->GetCenter(first);
  result.first_line = Point_Line("x1: ", ", y1: ", ", z1: ", first);
  auto y_turn = vtkSmartPointer<vtkTransform>::New();
  // The half-turn about y negates x and z, and the one about z then negates x and y: (1, 2, 3)
  // goes to (-1, 2, -3) and ends at (1, -2, -3).
  y_turn->RotateWXYZ(180, 0, 1, 0);
  auto y_turned = Transformed(y_turn, centred->GetOutputPort());
  auto z_turn = vtkSmartPointer<vtkTransform>::New();
  z_turn->RotateWXYZ(180, 0, 0, 1);
  auto z_turned = Transformed(z_turn, y_turned->GetOutputPort());
  double final_centre[3];
  z_turned->GetOutput()->GetCenter(final_centre);
  result.final_line =
      Point_Line("rotate_x: ", ", rotate_y: ", ", rotate_z: ", final_centre);
  stage_done(kTurns);

  auto writer = vtkSmartPointer<vtkSTLWriter>::New();
  writer->SetFileName(stl_path.c_str());
  writer->SetInputConnection(z_turned->GetOutputPort());
  writer->SetFileTypeToBinary();
  writer->Write();
  result.triangles = z_turned->GetOutput()->GetNumberOfPolys();
  stage_done(kWrite);
  return result;
}

}  // namespace orvex::reference
