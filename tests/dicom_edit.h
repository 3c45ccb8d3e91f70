// Header edits on a slice file, made with GDCM as another tool would make
// them: the file is read, changed and written whole.
#ifndef ORVEX_TESTS_DICOM_EDIT_H
#define ORVEX_TESTS_DICOM_EDIT_H

#include <gtest/gtest.h>

#include <gdcmDataSet.h>
#include <gdcmReader.h>
#include <gdcmTag.h>
#include <gdcmVR.h>
#include <gdcmWriter.h>

#include <string>

namespace orvex::test {

// Runs `edit` on the data set of the file at `path` and writes it back.
template <typename Edit>
void Edit_Dicom(const std::string& path, Edit edit) {
  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  ASSERT_TRUE(reader.Read()) << path;
  edit(reader.GetFile().GetDataSet());
  gdcm::Writer writer;
  writer.SetFile(reader.GetFile());
  writer.SetFileName(path.c_str());
  ASSERT_TRUE(writer.Write()) << path;
}

// Sets a text element (padded to an even length as DICOM wants: with a NUL
// for UIDs, else a space).
inline void Set_Text(gdcm::DataSet& ds, uint16_t group, uint16_t element,
                     gdcm::VR vr, std::string value) {
  if (value.size() % 2 != 0) value += vr == gdcm::VR::UI ? '\0' : ' ';
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(vr);
  de.SetByteValue(value.data(), static_cast<uint32_t>(value.size()));
  ds.Replace(de);
}

inline void Remove(gdcm::DataSet& ds, uint16_t group, uint16_t element) {
  ds.Remove(gdcm::Tag(group, element));
}

}  // namespace orvex::test

#endif  // ORVEX_TESTS_DICOM_EDIT_H
