#include "labels/internal/dicom_file.h"

#include <mutex>

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

namespace orvex::labels {
namespace {

// What the readers say is said in their own lines: DCMTK's log stays off.
// The RLE decoder lets a SEG with RLE-compressed frames be read; DCMTK's
// registry of codecs is process-wide, so both happen once.
void Prepare_Dcmtk() {
  static std::once_flag once;
  std::call_once(once, [] {
    OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
    DcmRLEDecoderRegistration::registerCodecs();
  });
}

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD: a name in a character set that DCMTK could not
// convert (or a file that names none and holds other bytes) then still
// goes into a report or a 3MF file, which take UTF-8 only.
std::string Well_Formed_Utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) {
      return static_cast<unsigned char>(text[k]);
    };
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    bool good = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      good = (byte(i + k) & 0xC0) == 0x80;
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (good && length >= 3) {
      const unsigned char next = byte(i + 1);
      good = !(lead == 0xE0 && next < 0xA0) && !(lead == 0xED && next >= 0xA0) &&
             !(lead == 0xF0 && next < 0x90) && !(lead == 0xF4 && next >= 0x90);
    }
    if (good) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

bool Load_Dicom_File(const std::string& path, Dicom_File* file,
                     std::string* error) {
  Prepare_Dcmtk();
  if (!dcmDataDict.isDictionaryLoaded()) {
    *error = "DCMTK's data dictionary is not installed (set DCMDICTPATH)";
    return false;
  }
  auto format = std::make_unique<DcmFileFormat>();
  const OFCondition loaded = format->loadFile(path.c_str());
  if (loaded.bad()) {
    *error = std::string("not a readable DICOM file (") + loaded.text() + ")";
    return false;
  }
  DcmDataset* dataset = format->getDataset();
  // Names in another character set than UTF-8 are converted; a file whose
  // set cannot be converted keeps its bytes (a name may then show wrongly,
  // which is better than no model).
  dataset->convertToUTF8();
  std::string sop_class;
  if (!Get_Text(*format->getMetaInfo(), DCM_MediaStorageSOPClassUID,
                &sop_class)) {
    Get_Text(*dataset, DCM_SOPClassUID, &sop_class);
  }
  file->dataset = dataset;
  file->format = std::move(format);
  file->sop_class = sop_class;
  return true;
}

bool Get_Text(DcmItem& item, const DcmTagKey& tag, std::string* value) {
  OFString text;
  if (item.findAndGetOFStringArray(tag, text).bad()) return false;
  *value = Well_Formed_Utf8(std::string(text.c_str(), text.length()));
  // Trailing padding of a text value is not part of it.
  while (!value->empty() && (value->back() == ' ' || value->back() == '\0')) {
    value->pop_back();
  }
  return !value->empty();
}

bool Get_Integers(DcmItem& item, const DcmTagKey& tag,
                  std::vector<int64_t>* values) {
  values->clear();
  DcmElement* element = nullptr;
  if (item.findAndGetElement(tag, element).bad() || element == nullptr) {
    return false;
  }
  const unsigned long count = element->getVM();
  for (unsigned long i = 0; i < count; ++i) {
    bool good = false;
    switch (element->ident()) {
      case EVR_US: {
        Uint16 v = 0;
        good = element->getUint16(v, i).good();
        values->push_back(v);
        break;
      }
      case EVR_UL: {
        Uint32 v = 0;
        good = element->getUint32(v, i).good();
        values->push_back(v);
        break;
      }
      case EVR_SS: {
        Sint16 v = 0;
        good = element->getSint16(v, i).good();
        values->push_back(v);
        break;
      }
      case EVR_SL:
      case EVR_IS: {
        Sint32 v = 0;
        good = element->getSint32(v, i).good();
        values->push_back(v);
        break;
      }
      default:
        break;
    }
    if (!good) return false;
  }
  return !values->empty();
}

bool Get_Integer(DcmItem& item, const DcmTagKey& tag, int64_t* value) {
  std::vector<int64_t> values;
  if (!Get_Integers(item, tag, &values)) return false;
  *value = values[0];
  return true;
}

bool Get_Numbers(DcmItem& item, const DcmTagKey& tag,
                 std::vector<double>* values) {
  values->clear();
  DcmElement* element = nullptr;
  if (item.findAndGetElement(tag, element).bad() || element == nullptr) {
    return false;
  }
  if (element->ident() == EVR_DS) {
    OFVector<Float64> numbers;
    if (static_cast<DcmDecimalString*>(element)->getFloat64Vector(numbers)
            .bad()) {
      return false;
    }
    values->assign(numbers.begin(), numbers.end());
  } else {
    const unsigned long count = element->getVM();
    for (unsigned long i = 0; i < count; ++i) {
      Float64 v = 0;
      if (element->getFloat64(v, i).bad()) return false;
      values->push_back(v);
    }
  }
  return !values->empty();
}

std::vector<DcmItem*> Items(DcmItem& item, const DcmTagKey& tag) {
  std::vector<DcmItem*> items;
  DcmSequenceOfItems* sequence = nullptr;
  if (item.findAndGetSequence(tag, sequence).bad() || sequence == nullptr) {
    return items;
  }
  const unsigned long count = sequence->card();
  for (unsigned long i = 0; i < count; ++i) {
    if (DcmItem* member = sequence->getItem(i)) items.push_back(member);
  }
  return items;
}

DcmItem* First_Item(DcmItem& item, const DcmTagKey& tag) {
  DcmSequenceOfItems* sequence = nullptr;
  if (item.findAndGetSequence(tag, sequence).bad() || sequence == nullptr ||
      sequence->card() == 0) {
    return nullptr;
  }
  return sequence->getItem(0);
}

}  // namespace orvex::labels
