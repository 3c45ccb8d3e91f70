#include "control/surface_modeler.h"

#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

#include <vtkDICOMReader.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include "control/call_listener.h"
#include "formats/model_file.h"
#include "intake/folder_scan.h"
#include "intake/intake.h"
#include "intake/series_list.h"
#include "intake/series_reader.h"
#include "platform/platform.h"
#include "surface/iso_surface.h"
#include "surface/iso_value.h"
#include "surface/model_frame.h"

namespace orvex {

void Console_Line(const std::string& text) { std::cout << text << std::endl; }

std::string Number_Text(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

// Opened and closed for every line, so each line is on disk when this returns
// and no handle outlives it.
void SurfaceModeler::Write_Log(const std::string& line) {
  if (log_Reset == 1) {
    std::ofstream empty(log_Path, std::ios::out | std::ios::trunc);
  }
  {
    std::ofstream log(log_Path, std::ios::out | std::ios::app);
    log << line << '\n' << std::flush;
  }
  log_Reset = 0;
}

void SurfaceModeler::Run_Modeling(std::string dicom_Path, std::string save_Path,
                                  std::string file_Name, bool auto_Mode,
                                  int32_t set_value) {
  Console_Line("");
  Console_Line("");
  Console_Line("Read Dicom");
  Write_Log("Read Dicom: 23");

  vtkSmartPointer<vtkDICOMReader> reader = Read_Dicom(dicom_Path.c_str());

  const int64_t start = platform::Elapsed_Milliseconds();
  Console_Line("");
  Console_Line("");
  result_Image = Modeling_3D(reader, save_Path, file_Name, auto_Mode, set_value);
  const int64_t end = platform::Elapsed_Milliseconds();

  const int32_t seconds = static_cast<int32_t>((end - start) / 1000);
  const std::string line =
      "Modeling Processing Time : " + std::to_string(seconds) + "  sec";
  Console_Line(line);
  Write_Log(line);
}

vtkSmartPointer<vtkDICOMReader> SurfaceModeler::Read_Dicom(
    const char* dicom_Path) {
  const Call_Listener listener(*this);
  Console_Line("");
  Console_Line("In Read_Dicom Function");
  Write_Log("In Read_Dicom Function: 54");

  // Scanner exports often hold several series (a scout, thick and thin
  // reconstructions, a summary page). Handed all of them, the reader would
  // quietly load one of its own choosing, often a small one.
  const std::vector<Folder_Entry> scan = Scan_Folder(dicom_Path);
  const Header_Check* probed = Probed_Header(scan);
  // Presence alone decides, the value is not read.
  if (probed != nullptr && probed->has_derivation) compression_Dicom = 1;
  listener.Scanned(scan);
  const std::vector<Series_Summary> list = Summarize_Series(scan);
  const Series_Summary* chosen = Default_Series(list);
  const Series_Files files = Files_To_Load(scan, chosen);
  listener.Listed(scan, files, chosen);
  // Two different images at one position: which belongs to the volume is
  // not known, and both would stretch it.
  if (chosen != nullptr && chosen->sorted.images_at_one_place > 1) series_Incomplete = 1;

  vtkSmartPointer<vtkDICOMReader> reader = vtkSmartPointer<SeriesReader>::New();
  Load_Series(reader, files.paths);
  // A slice cut short loads in part without complaint; the reader only
  // records the error. One cut short in its header is not loaded at all, and
  // the rest would load without it. Such a series is never turned into a
  // model.
  const bool whole =
      files.paths.empty() ||
      (reader->GetErrorCode() == 0 &&
       !Damaged_File_May_Belong(scan, chosen != nullptr ? chosen->members()
                                                        : std::vector<std::size_t>()));
  if (!whole) series_Incomplete = 1;
  listener.Loaded(whole);

  const Intensity_Statistics statistics = Statistics_Of(reader->GetOutputPort());
  source_Max = Truncate_To_Int32(statistics.maximum);
  source_Min = Truncate_To_Int32(statistics.minimum);
  source_Avg = statistics.mean;
  source_StdDev = statistics.deviation;
  listener.Measured();
  return reader;
}

int32_t SurfaceModeler::Choose_Iso_Value() {
  const IsoRow& row = Select_Iso_Row(source_Min, source_Max, source_Avg,
                                     source_StdDev, compression_Dicom);
  Call_Listener(*this).Chose(true, row.label, row.iso_value);
  return row.iso_value;
}

int32_t Iso_Value_Step(SurfaceModeler& modeler, bool auto_Mode,
                       int32_t set_value) {
  if (auto_Mode) {
    set_value = modeler.Choose_Iso_Value();
  } else {
    Call_Listener(modeler).Chose(false, nullptr, set_value);
  }
  Console_Line("set_value = " + std::to_string(set_value));
  return set_value;
}

// The model's frame is the centred frame of surface/model_frame.h.
vtkSmartPointer<vtkImageData> SurfaceModeler::Modeling_3D(
    vtkSmartPointer<vtkDICOMReader> reader, std::string save_Path,
    std::string file_Name, bool auto_Mode, int32_t set_value) {
  const Call_Listener listener(*this);
  Console_Line("");
  Console_Line("Start 3D Modeling");
  Write_Log("Start 3D Modeling : 170");

  // Shares the reader's voxels: nothing changes either image after the copy.
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->ShallowCopy(reader->GetOutput());
  auto cubes = vtkSmartPointer<IsoSurface>::New();
  cubes->SetInputData(image);

  set_value = Iso_Value_Step(*this, auto_Mode, set_value);
  cubes->SetValue(static_cast<double>(set_value));
  cubes->Update();
  listener.Extracted();

  // Nothing reads the voxels after the extraction (the geometry is the
  // grid's, not the scalars'): their memory goes before the surface is
  // turned and written, so the call's peak is the extraction's.
  image->GetPointData()->Initialize();
  reader->GetOutput()->GetPointData()->Initialize();

  const Centred_Model model = Centre_And_Turn(*reader, image, cubes->GetOutput());
  listener.Placed(model);

  // The file is written whole or not at all: an earlier model stays as it
  // was when the write fails, and this call counts as having written none.
  vtkPolyData* surface = model.Surface();
  std::string error;
  if (series_Incomplete == 0 &&
      Write_Stl_File(surface, save_Path + file_Name + ".stl", &error)) {
    model_Triangles = surface->GetNumberOfPolys();
  }
  listener.Written(model_Triangles);

  Console_Line("");
  Console_Line("End 3D Modeling");
  Write_Log("End 3D Modeling : 568");
  return image;
}

}  // namespace orvex
