#include <algorithm>
#include <fstream>
#include <iterator>

#include <vtkDICOMDataElement.h>
#include <vtkDICOMDictHash.h>
#include <vtkDICOMMetaData.h>
#include <vtkDICOMParser.h>
#include <vtkSmartPointer.h>

#include "intake/intake.h"
#include "platform/platform.h"

namespace orvex {
namespace {

// vtk-dicom's parser reads the inflated data set only, so it cannot judge a
// deflated file's body.
const char* const kDeflated = "1.2.840.10008.1.2.1.99";

// Transfer syntaxes whose pixel data vtk-dicom reads itself; it hands every
// other (compressed) one to GDCM.
bool Native(const std::string& syntax) {
  return syntax.empty() || syntax == "1.2.840.10008.1.2" ||
         syntax == "1.2.840.10008.1.2.1" || syntax == "1.2.840.10008.1.2.2" ||
         syntax == kDeflated;
}

Slice_Fields Fields_Of(vtkDICOMMetaData* meta) {
  Slice_Fields f;
  f.series_number = meta->Get(DC::SeriesNumber).AsString();
  f.description = meta->Get(DC::SeriesDescription).AsUTF8String();
  f.modality = meta->Get(DC::Modality).AsString();
  f.study_uid = meta->Get(DC::StudyInstanceUID).AsString();
  f.study_date = meta->Get(DC::StudyDate).AsString();
  f.study_id = meta->Get(DC::StudyID).AsUTF8String();
  f.patient_name = meta->Get(DC::PatientName).AsUTF8String();
  f.patient_id = meta->Get(DC::PatientID).AsUTF8String();
  f.rows = meta->Get(DC::Rows).AsInt();
  f.columns = meta->Get(DC::Columns).AsInt();
  if (meta->Has(DC::NumberOfFrames)) {
    f.frames = std::max(1, meta->Get(DC::NumberOfFrames).AsInt());
  }
  const vtkDICOMValue& spacing = meta->Get(DC::PixelSpacing);
  if (spacing.GetNumberOfValues() == 2) {
    f.pixel_spacing[0] = spacing.GetDouble(0);
    f.pixel_spacing[1] = spacing.GetDouble(1);
  }
  const vtkDICOMValue& position = meta->Get(DC::ImagePositionPatient);
  f.has_position = position.GetNumberOfValues() == 3;
  for (int i = 0; f.has_position && i < 3; ++i) {
    f.position[i] = position.GetDouble(i);
  }
  const vtkDICOMValue& orientation = meta->Get(DC::ImageOrientationPatient);
  f.has_orientation = orientation.GetNumberOfValues() == 6;
  for (int i = 0; f.has_orientation && i < 6; ++i) {
    f.orientation[i] = orientation.GetDouble(i);
  }
  f.rescaled = meta->Has(DC::RescaleSlope) || meta->Has(DC::RescaleIntercept);
  f.rescale_type = meta->Get(DC::RescaleType).AsString();
  return f;
}

std::string Whole_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Header_Check Check_Header(const std::string& path) {
  auto meta = vtkSmartPointer<vtkDICOMMetaData>::New();
  auto parser = vtkSmartPointer<vtkDICOMParser>::New();
  parser->SetMetaData(meta);
  parser->SetFileName(platform::Reader_Path(path).c_str());
  parser->Update();  // stops at the pixel data
  Header_Check check;
  check.parsed = parser->GetErrorCode() == 0;
  check.pixel_data = parser->GetPixelDataFound();
  const std::string syntax = meta->Get(DC::TransferSyntaxUID).AsString();
  check.deflated = syntax == kDeflated;
  if (check.parsed && check.pixel_data && !Native(syntax)) {
    check.well_formed =
        Strictly_Well_Formed(Whole_File(platform::Reader_Path(path)));
  }
  check.has_derivation = meta->Has(DC::DerivationDescription);
  check.series_uid = meta->Get(DC::SeriesInstanceUID).AsString();
  check.sop_class = meta->Get(DC::MediaStorageSOPClassUID).AsString();
  if (check.sop_class.empty()) {
    check.sop_class = meta->Get(DC::SOPClassUID).AsString();
  }
  check.fields = Fields_Of(meta);
  check.elements = meta->GetNumberOfDataElements();
  check.below_meta_group = check.elements > 0 &&
                           meta->Begin()->GetTag().GetGroup() < 0x0002;
  char magic[4] = {};
  std::ifstream file(platform::Reader_Path(path), std::ios::binary);
  check.dicom_magic = file.seekg(128).read(magic, 4) &&
                      std::string(magic, 4) == "DICM";
  return check;
}

}  // namespace orvex
