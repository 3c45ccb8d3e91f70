// A DICOM file as DCMTK's data set holds it, for the SEG and RT structure
// set readers: loading with one clear line on failure, and the few ways
// they read its values.
#ifndef ORVEX_LABELS_INTERNAL_DICOM_FILE_H
#define ORVEX_LABELS_INTERNAL_DICOM_FILE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "labels/internal/sop_classes.h"

namespace orvex::labels {

struct Dicom_File {
  std::unique_ptr<DcmFileFormat> format;
  DcmDataset* dataset = nullptr;
  std::string sop_class;  // Media Storage SOP Class UID, else SOP Class UID
};

// Loads the file at `path` whole (large values are read when first asked
// for), with its texts converted to UTF-8. On failure says why in `*error`.
bool Load_Dicom_File(const std::string& path, Dicom_File* file,
                     std::string* error);

// Values of `tag` in `item` itself (not in its sequences); a text without
// its padding, and in well-formed UTF-8 whatever the file held. Each returns
// false when the element is missing, empty or not of that kind (integers:
// US, UL, SS, SL or IS; numbers: DS or FD).
bool Get_Text(DcmItem& item, const DcmTagKey& tag, std::string* value);
bool Get_Integer(DcmItem& item, const DcmTagKey& tag, int64_t* value);
bool Get_Integers(DcmItem& item, const DcmTagKey& tag,
                  std::vector<int64_t>* values);
bool Get_Numbers(DcmItem& item, const DcmTagKey& tag,
                 std::vector<double>* values);

// The items of the sequence `tag` in `item`; none when it is missing.
std::vector<DcmItem*> Items(DcmItem& item, const DcmTagKey& tag);
// Its first item, or null.
DcmItem* First_Item(DcmItem& item, const DcmTagKey& tag);

}  // namespace orvex::labels

#endif  // ORVEX_LABELS_INTERNAL_DICOM_FILE_H
