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

}  // namespace

Header_Check Check_Header(const std::string& path) {
  const std::string& reader_path = platform::Reader_Path(path);
  Header_Check check;
  const File_Structure structure = Check_Structure(reader_path);
  check.dicom_magic = structure.dicom_magic;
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
  if (check.sop_class.empty()) {
    check.sop_class = meta->Get(DC::SOPClassUID).AsString();
  }
  check.elements = meta->GetNumberOfDataElements();
  check.below_meta_group = check.elements > 0 &&
                           meta->Begin()->GetTag().GetGroup() < 0x0002;
  return check;
}

}  // namespace orvex
