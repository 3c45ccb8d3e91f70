#include "labels/segmentation_readers.h"

#include <cctype>

#include <gdcmReader.h>

#include "labels/nifti_file.h"

namespace orvex {
namespace {

// Segmentation readers join here, one row each.
constexpr Segmentation_Reader kReaders[] = {
    {"NIfTI", {".nii", ".nii.gz", nullptr}, nullptr, &Read_Nifti},
};

bool Ends_With(const std::string& path, const char* tail) {
  const std::string end(tail);
  if (path.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[path.size() - end.size() + i])) != end[i]) {
      return false;
    }
  }
  return true;
}

// The SOP Class UID in a DICOM file's header; empty when it has none.
std::string Sop_Class_Of(const std::string& path) {
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  const gdcm::Tag sop_class(0x0008, 0x0016);
  if (!reader.ReadUpToTag(sop_class)) return "";
  const gdcm::DataSet& data = reader.GetFile().GetDataSet();
  if (!data.FindDataElement(sop_class)) return "";
  const gdcm::ByteValue* value = data.GetDataElement(sop_class).GetByteValue();
  if (value == nullptr) return "";
  std::string uid(value->GetPointer(), value->GetLength());
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
  return uid;
}

}  // namespace

const Segmentation_Reader* Segmentation_Reader_For(const std::string& path) {
  for (const Segmentation_Reader& reader : kReaders) {
    for (const char* extension : reader.extensions) {
      if (extension != nullptr && Ends_With(path, extension)) return &reader;
    }
  }
  std::string sop_class;
  for (const Segmentation_Reader& reader : kReaders) {
    if (reader.sop_class_uid == nullptr) continue;
    if (sop_class.empty()) sop_class = Sop_Class_Of(path);
    if (sop_class == reader.sop_class_uid) return &reader;
  }
  return nullptr;
}

std::string Segmentation_Kinds() {
  std::string kinds;
  for (const Segmentation_Reader& reader : kReaders) {
    kinds += (kinds.empty() ? "" : ", ") + std::string(reader.kind);
    std::string ends;
    for (const char* extension : reader.extensions) {
      if (extension != nullptr) ends += (ends.empty() ? "" : ", ") + std::string(extension);
    }
    if (!ends.empty()) kinds += " (" + ends + ")";
  }
  return kinds;
}

}  // namespace orvex
