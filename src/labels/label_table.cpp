/*
 * Turns two forms of label table into Label_Entry lists. The XML reader scans for tags by plain
 * text search and passes over entries it cannot use, while the text reader works line by line and
 * gives up at the first line that does not fit. Both take label values through Parse_Integer, so a
 * value must be a whole decimal number that fits 64 bits. Entries come out in the order of the
 * text and duplicate values are kept, so the caller decides which one wins.
 */
#include "labels/label_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvex {
namespace {

// The value of attribute `name` in the tag text `tag`; false when absent.
bool Attribute(const std::string& tag, const char* name, std::string* value) {
  const std::string key = std::string(name) + "=";
  for (size_t at = tag.find(key); at != std::string::npos; at = tag.find(key, at + 1)) {
    // A whole attribute name, not the tail of another ("XRed=").
    if (at > 0 && !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    const size_t open = at + key.size();
    if (open >= tag.size() || (tag[open] != '"' && tag[open] != '\'')) return false;
    // The closing quote must be the same character as the opening one, so the other kind may stand
    // inside the value.
    const size_t close = tag.find(tag[open], open + 1);
    if (close == std::string::npos) return false;
    *value = tag.substr(open + 1, close - open - 1);
    return true;
  }
  return false;
}

// One pass, never rereading its output: "&amp;lt;" becomes "&lt;" and not "<". An unknown entity
// stays as written.
std::string Decode_Entities(const std::string& text) {
  static const struct { const char* entity; char c; } kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool decoded = false;
    if (text[i] == '&') {
      for (const auto& e : kEntities) {
        if (text.compare(i, std::strlen(e.entity), e.entity) == 0) {
          out += e.c;
          i += std::strlen(e.entity) - 1;
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += text[i];
  }
  return out;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Without this return, substr would be given npos as its start and throw.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// strtoll reports overflow only through errno, hence the reset first. Text left over, as in
// "12mm", fails on `*end`; empty text would pass that test, so it has its own.
bool Parse_Integer(const std::string& text, int64_t* value) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return false;
  *value = v;
  return true;
}

uint8_t Unit_To_Byte(double unit) {
  // clamp lets NaN through, and lround has no defined result for it. Finite values round to the
  // nearest step: 0.5 gives 127.5, stored as 128.
  if (!std::isfinite(unit)) return 0;
  return static_cast<uint8_t>(std::lround(std::clamp(unit, 0.0, 1.0) * 255));
}

}  // namespace

std::vector<Label_Entry> Parse_Xml_Label_Table(const std::string& text) {
  std::vector<Label_Entry> entries;
  for (size_t at = text.find("<Label"); at != std::string::npos;
       at = text.find("<Label", at + 1)) {
    // <LabelTable> is the container, not an entry.
    const char after = at + 6 < text.size() ? text[at + 6] : '\0';
    if (!std::isspace(static_cast<unsigned char>(after)) && after != '>') continue;
    const size_t tag_end = text.find('>', at);
    // With no '>' from here on, no later tag can be complete either, so the scan ends instead of
    // moving on.
    if (tag_end == std::string::npos) break;
    const std::string tag = text.substr(at, tag_end - at);
    const size_t close = text.find("</Label>", tag_end);
    if (close == std::string::npos) break;
    Label_Entry entry;
    std::string key;
    if (!Attribute(tag, "Key", &key) || !Parse_Integer(Trimmed(key), &entry.value)) {
      continue;
    }
    std::string body = text.substr(tag_end + 1, close - tag_end - 1);
    // CDATA text is literal, so its entities are left alone; 9 is the length of the opening
    // marker. If the section is never closed, the rest of the body is the name.
    const size_t cdata = body.find("<![CDATA[");
    if (cdata != std::string::npos) {
      const size_t cdata_end = body.find("]]>", cdata);
      body = body.substr(cdata + 9, cdata_end == std::string::npos
                                        ? std::string::npos
                                        : cdata_end - cdata - 9);
    } else {
      body = Decode_Entities(body);
    }
    entry.name = Trimmed(body);
    std::string r, g, b;
    if (Attribute(tag, "Red", &r) && Attribute(tag, "Green", &g) &&
        Attribute(tag, "Blue", &b)) {
      entry.color = {Unit_To_Byte(std::strtod(r.c_str(), nullptr)),
                     Unit_To_Byte(std::strtod(g.c_str(), nullptr)),
                     Unit_To_Byte(std::strtod(b.c_str(), nullptr))};
      entry.has_color = true;
    }
    entries.push_back(std::move(entry));
    // Resuming at the closing tag keeps a "<Label" inside the name from being taken for an entry.
    at = close;
  }
  return entries;
}

bool Read_Text_Label_Table(const std::string& path, std::vector<Label_Entry>* out,
                           std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read the label table " + path + ": " + std::strerror(errno);
    return false;
  }
  // Entries read before a bad line stay in `out`, so its content counts only when the result is
  // true.
  out->clear();
  std::string line;
  for (int line_number = 1; std::getline(file, line); ++line_number) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    // Splitting on whitespace also drops the '\r' that a binary read leaves on CRLF lines.
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    if (field.empty()) continue;
    // VALUE, the name (one word, or several, or "quoted"), then R G B and
    // an optional A: the colour is the run of whole numbers at the end.
    Label_Entry entry;
    size_t numbers = 0;
    int64_t number = 0;
    // Counts from the end of the line, always leaving the value and one name word: in "5 12 10 20
    // 30" it stops at three, and "12" is the name.
    while (numbers < 4 && numbers + 2 < field.size() &&
           Parse_Integer(field[field.size() - 1 - numbers], &number)) {
      ++numbers;
    }
    const size_t colours = numbers == 4 ? 4 : 3;
    int64_t rgb[3] = {0, 0, 0};
    bool ok = field.size() >= 5 && numbers >= 3 && Parse_Integer(field[0], &entry.value);
    // Wraps round on a line of fewer than three fields, but `ok` is already false there and the
    // index goes unused.
    const size_t first_colour = field.size() - colours;
    for (int c = 0; ok && c < 3; ++c) {
      ok = Parse_Integer(field[first_colour + c], &rgb[c]) && rgb[c] >= 0 && rgb[c] <= 255;
    }
    if (!ok) {
      *error = "the label table " + path + " line " + std::to_string(line_number) +
               " is not VALUE NAME R G B [A] (colours 0-255)";
      return false;
    }
    std::string name;
    for (size_t f = 1; f < first_colour; ++f) name += (f > 1 ? " " : "") + field[f];
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    entry.name = name;
    for (int c = 0; c < 3; ++c) entry.color[c] = static_cast<uint8_t>(rgb[c]);
    entry.has_color = true;
    out->push_back(std::move(entry));
  }
  // getline stops the loop alike at the end of the file and on a read error; bad() tells the two
  // apart.
  if (file.bad()) {
    *error = "cannot read the label table " + path;
    return false;
  }
  return true;
}

}  // namespace orvex
