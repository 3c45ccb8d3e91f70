/*
 * Builds the header record of one file in two stages. The structure walk's marks, transfer syntax
 * and pixel data location are copied first, for every file. A file the walk rejects returns there
 * with the walk's identifying values; an accepted one is parsed, and its identifying values and
 * descriptive fields come from the parsed meta-data. Both paths fill the same members, so a caller
 * can compare series or SOP class without knowing which stage supplied them.
 */
#include <algorithm>

#include <vtkDICOMDataElement.h>
#include <vtkDICOMDictHash.h>
#include <vtkDICOMMetaData.h>
#include <vtkDICOMParser.h>
#include <vtkSmartPointer.h>

#include "intake/intake.h"
#include "platform/platform.h"

namespace orvex {
namespace {

const char* const kDeflated = "1.2.840.10008.1.2.1.99";

// Strips spaces at both ends and keeps inner ones: " 1 2 " gives "1 2". Text of spaces alone
// returns early, since substr would throw on npos.
std::string Trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// A missing element reads as an empty value, which converts to empty text or 0. Only fields whose
// default is not 0 therefore need a Has test first.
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
    // A written count of 0 or less becomes 1.
    f.frames = std::max(1, meta->Get(DC::NumberOfFrames).AsInt());
  }
  const vtkDICOMValue& spacing = meta->Get(DC::PixelSpacing);
  // Any other number of values leaves both spacings at 0.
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
  // Without this test a missing slope would become 0 instead of staying 1; a missing intercept is
  // rightly 0.
  if (meta->Has(DC::RescaleSlope)) {
    f.rescale_slope = meta->Get(DC::RescaleSlope).AsDouble();
  }
  f.rescale_intercept = meta->Get(DC::RescaleIntercept).AsDouble();
  if (meta->Has(DC::SamplesPerPixel)) {
    f.samples = meta->Get(DC::SamplesPerPixel).AsInt();
  }
  f.photometric = Trimmed(meta->Get(DC::PhotometricInterpretation).AsString());
  f.bits_stored = meta->Get(DC::BitsStored).AsInt();
  f.pixel_representation = meta->Get(DC::PixelRepresentation).AsInt();
  f.acquisition = Trimmed(meta->Get(DC::AcquisitionNumber).AsString());
  f.temporal_position =
      Trimmed(meta->Get(DC::TemporalPositionIdentifier).AsString());
  f.echo = Trimmed(meta->Get(DC::EchoNumbers).AsString());
  return f;
}

}  // namespace

Header_Check Check_Header(const std::string& path) {
  const std::string& reader_path = platform::Reader_Path(path);
  Header_Check check;
  const File_Structure structure = Check_Structure(reader_path);
  check.dicom_magic = structure.dicom_magic;
  check.transfer_syntax = structure.transfer_syntax;
  check.pixel_offset = structure.pixel_offset;
  check.pixel_length = structure.pixel_length;
  // Here parsed and pixel_data stay false and fields keeps its defaults, so the file cannot count
  // as a readable slice.
  if (!structure.well_formed) {
    check.well_formed = false;
    check.deflated = structure.transfer_syntax == kDeflated;
    check.has_derivation = structure.has_derivation;
    check.series_uid = structure.series_uid;
    check.sop_class = structure.sop_class;
    check.elements = structure.elements;
    return check;
  }

  auto meta = vtkSmartPointer<vtkDICOMMetaData>::New();
  auto parser = vtkSmartPointer<vtkDICOMParser>::New();
  parser->SetMetaData(meta);
  parser->SetFileName(reader_path.c_str());
  parser->Update();  // stops at the pixel data
  check.parsed = parser->GetErrorCode() == 0;
  check.pixel_data = parser->GetPixelDataFound();
  check.deflated = meta->Get(DC::TransferSyntaxUID).AsString() == kDeflated;
  check.has_derivation = meta->Has(DC::DerivationDescription);
  check.series_uid = meta->Get(DC::SeriesInstanceUID).AsString();
  check.sop_class = meta->Get(DC::MediaStorageSOPClassUID).AsString();
  // A file without a meta group can still name its class in the data set.
  if (check.sop_class.empty()) {
    check.sop_class = meta->Get(DC::SOPClassUID).AsString();
  }
  check.fields = Fields_Of(meta);
  check.elements = meta->GetNumberOfDataElements();
  // Elements iterate in ascending tag order, so the first has the lowest group: 0x0001 sets the
  // flag, 0x0002 does not. The count is tested first because an empty set has no first element.
  check.below_meta_group = check.elements > 0 &&
                           meta->Begin()->GetTag().GetGroup() < 0x0002;
  return check;
}

}  // namespace orvex
