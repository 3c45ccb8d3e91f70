// Names and colours of label values: the XML label table a NIfTI header
// extension carries, or a side-car text table a user gives.
#ifndef ORVEX_LABELS_LABEL_TABLE_H
#define ORVEX_LABELS_LABEL_TABLE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct Label_Entry {
  int64_t value = 0;
  std::string name;
  std::array<uint8_t, 3> color{{0, 0, 0}};  // sRGB 0-255
  bool has_color = false;
};

// The <Label Key="1" Red="0.0" Green="1.0" Blue="0.0" Alpha="1">name</Label>
// entries of an XML label table (colour components 0..1, the name as text
// or CDATA, entities decoded). Entries without a Key are skipped; an empty
// result means the text holds no table.
std::vector<Label_Entry> Parse_Xml_Label_Table(const std::string& text);

// A text table: one `VALUE NAME R G B [A]` per line (colours 0-255; a name
// of several words, or in double quotes, is taken whole), `#` starting a
// comment, blank lines ignored. False, with `error` naming the
// line, when a line is not of that form or the file cannot be read.
bool Read_Text_Label_Table(const std::string& path, std::vector<Label_Entry>* out,
                           std::string* error);

}  // namespace orvex

#endif  // ORVEX_LABELS_LABEL_TABLE_H
