/*
 * Turns the bytes of a model file into pieces, one mesh per colour. The format is told from the
 * content first and from the extension only when the content does not settle it; a zip file goes
 * to Read_3mf_File instead. The text STL, OBJ and PLY readers split lines with Words and collect
 * shared points and triangles in a Builder, whose Finish checks the indices and cuts out the
 * pieces; binary STL fills its one piece directly. A parser stops by throwing Bad_File, which the
 * two public functions turn into an error text and an emptied model. A model without triangles is
 * refused at the end.
 */
#include "formats/model_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>

namespace orvex {
namespace {

// What the parsers throw: the reason, which the caller prefixes with the
// file's name.
struct Bad_File {
  std::string reason;
};

// Being noreturn, it can end a branch that has no value to give. Bad_File does not derive from
// std::exception, so a caller of the parsers has to catch it by its own type, as both public
// functions do.
[[noreturn]] void Bad(std::string reason) { throw Bad_File{std::move(reason)}; }

// Indices are 32-bit signed, as in every mesh of the library.
constexpr uint64_t kMaxCount = uint64_t{1} << 31;

// Points shared by the pieces, and each piece's triangles, numbered into
// them; each piece then gets the points it uses.
class Builder {
 public:
  // Flat x, y, z triples, filled by the readers themselves; vertex v begins at points[3 * v].
  // Triangles may name a vertex that is not here yet, since indices are checked only in Finish.
  std::vector<float> points;

  // The piece of colour `key` (-1: no colour; else 0xRRGGBB).
  std::size_t Piece(int64_t key) {
    // The next free index is offered with the key and kept only if the key is new. Callers hold
    // the index, not a reference, because groups_ may move its elements as it grows. Pieces come
    // out in the order their colours were first asked for.
    const auto [at, added] = by_key_.emplace(key, groups_.size());
    if (added) groups_.push_back({key, {}});
    return at->second;
  }
  // Corners are zero-based indices into points and are stored unchecked.
  void Triangle(std::size_t piece, int64_t a, int64_t b, int64_t c) {
    std::vector<int64_t>& t = groups_[piece].triangles;
    t.push_back(a);
    t.push_back(b);
    t.push_back(c);
    if (t.size() / 3 >= kMaxCount) Bad("more than 2^31 triangles");
  }
  // A polygon as a fan from its first corner.
  void Polygon(std::size_t piece, const std::vector<int64_t>& corners) {
    // Corners 4, 5, 6, 7 give the triangles 4 5 6 and 4 6 7, so the winding is kept. Fewer than
    // three corners give nothing. A fan follows the outline of a convex polygon; a concave one may
    // be covered differently.
    for (std::size_t i = 2; i < corners.size(); ++i) {
      Triangle(piece, corners[0], corners[i - 1], corners[i]);
    }
  }

  // Call it once, after the last point and triangle: only then can an index be judged against the
  // full number of vertices.
  void Finish(Read_Model* model) {
    const int64_t vertices = static_cast<int64_t>(points.size() / 3);
    // For each shared vertex, its number within the current piece, or -1 while the piece has not
    // used it.
    std::vector<int32_t> renumbered(static_cast<std::size_t>(vertices), -1);
    for (const Group& group : groups_) {
      // Readers ask for a piece before they know whether it gets a face, as with the colourless
      // one text STL and OBJ start with, so empty groups are normal and leave no piece behind.
      if (group.triangles.empty()) continue;
      Model_Piece piece;
      // Black has the key 0 and counts as a colour; only the negative key means none.
      piece.has_colour = group.key >= 0;
      if (piece.has_colour) {
        piece.colour = {{static_cast<uint8_t>(group.key >> 16),
                         static_cast<uint8_t>(group.key >> 8),
                         static_cast<uint8_t>(group.key)}};
      }
      // Numbering starts afresh for each piece, so a vertex used by two colours is copied into
      // both and no piece refers to another's points.
      std::fill(renumbered.begin(), renumbered.end(), -1);
      piece.mesh.triangles.resize(group.triangles.size());
      int32_t next = 0;
      for (std::size_t i = 0; i < group.triangles.size(); ++i) {
        const int64_t v = group.triangles[i];
        // This comes before v is used as a subscript below. The message counts from one: index 8
        // with 8 vertices reads 'vertex 9 of 8'.
        if (v < 0 || v >= vertices) {
          Bad("a face names vertex " + std::to_string(v + 1) + " of " +
              std::to_string(vertices));
        }
        int32_t& to = renumbered[static_cast<std::size_t>(v)];
        // Vertices are numbered in order of first use. Triangles 4 7 2 and 7 4 9 become 0 1 2 and
        // 1 0 3, and the points of 4, 7, 2 and 9 are copied in that order; vertices no triangle
        // names are dropped.
        if (to < 0) {
          to = next++;
          for (int a = 0; a < 3; ++a) piece.mesh.points.push_back(points[3 * v + a]);
        }
        piece.mesh.triangles[i] = to;
      }
      model->pieces.push_back(std::move(piece));
    }
  }

 private:
  struct Group {
    // -1 or 0xRRGGBB, the same value that by_key_ maps to this group's index.
    int64_t key;
    std::vector<int64_t> triangles;
  };
  std::vector<Group> groups_;
  std::map<int64_t, std::size_t> by_key_;
};

// ------------------------------------------------------------------ text

// Lines and whitespace-separated words of a text format.
class Words {
 public:
  // Only a view is kept, and the words handed out are views into the same text, so the text must
  // outlive both.
  explicit Words(std::string_view text) : text_(text) {}

  // The next line's words; false at the end of the text.
  bool Next_Line(std::vector<std::string_view>* words) {
    // The caller's vector is reused from line to line. A blank line gives true with no words, so
    // callers test for empty before they look at the first word.
    words->clear();
    if (at_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(at_, end - at_);
    at_ = end + 1;
    // Counted before the words are returned, so Line() is the one-based number of the line just
    // read, as the error messages need it.
    ++line_;
    std::size_t i = 0;
    // A carriage return counts as white space, so lines ending in CR LF give the same words as
    // lines ending in LF.
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words->push_back(line.substr(start, i - start));
    }
    return true;
  }
  int64_t Line() const { return line_; }
  // Where the next line would start. Read_Ply takes it right after end_header, as the place where
  // the body begins.
  std::size_t Offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  int64_t line_ = 0;
};

// A number in the C locale's form, whatever the process's locale.
bool Number(std::string_view word, double* value) {
  const char* end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, *value);
  // The whole word must be used up: '1.5' passes, '1.5x' does not. Words such as 'nan' and 'inf'
  // do parse, which is why the colour code tests for finite values.
  return error == std::errc() && stop == end;
}

// Fails on a fraction, on trailing characters and on a value beyond 64 bits.
bool Integer(std::string_view word, int64_t* value) {
  const char* end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, *value);
  return error == std::errc() && stop == end;
}

std::string Line_Text(int64_t line) { return "line " + std::to_string(line) + ": "; }

// ------------------------------------------------------------------- STL

uint32_t Little_U32(const char* p) {
  // Copied rather than read through a cast pointer, since p need not be aligned for a 32-bit
  // value.
  uint32_t v;
  std::memcpy(&v, p, 4);  // the machine is little-endian, as the format is
  return v;
}

// A binary STL is an 80-byte header, a 32-bit count and 50 bytes per triangle, so two triangles
// make exactly 84 + 100 = 184 bytes. The sum is done in 64 bits because 50 times a large count
// would wrap in 32.
bool Binary_Stl_Size(const std::string& bytes) {
  return bytes.size() >= 84 &&
         84 + 50 * uint64_t{Little_U32(bytes.data() + 80)} == bytes.size();
}

void Read_Binary_Stl(const std::string& bytes, Read_Model* model) {
  // Parse also comes here by the extension alone, without the size having matched, so the length
  // is checked again before the count is read.
  if (bytes.size() < 84) Bad("not an STL file: shorter than a binary STL's header");
  const uint64_t count = Little_U32(bytes.data() + 80);
  const uint64_t held = (bytes.size() - 84) / 50;
  // Too few bytes are an error; bytes beyond the counted triangles are ignored. Checking first
  // also keeps a false count from sizing the arrays below.
  if (held < count) {
    Bad("binary STL cut short: its header counts " + std::to_string(count) +
        " triangles, the file holds " + std::to_string(held));
  }
  // Three points per triangle are numbered with 32-bit signed indices, so the limit is a third of
  // the usual one.
  if (count >= kMaxCount / 3) Bad("more triangles than a model may have");
  Model_Piece piece;
  piece.mesh.points.resize(9 * count);
  piece.mesh.triangles.resize(3 * count);
  for (uint64_t t = 0; t < count; ++t) {
    // Each 50-byte record is a normal of 12 bytes, three corners of 36 and 2 more bytes; only the
    // corners are taken. Corners are not merged: triangle t owns points 3t, 3t + 1 and 3t + 2.
    std::memcpy(&piece.mesh.points[9 * t], bytes.data() + 84 + 50 * t + 12, 36);
    for (int c = 0; c < 3; ++c) piece.mesh.triangles[3 * t + c] = static_cast<int32_t>(3 * t + c);
  }
  model->pieces.push_back(std::move(piece));
}

// Driven by the first word of each line: facet, vertex and endfacet act, and other lines such as
// 'outer loop' or 'endsolid' are passed over. Normals are not used, and several solids in one file
// end up in the same colourless piece.
void Read_Text_Stl(const std::string& bytes, Read_Model* model) {
  Words words(bytes);
  std::vector<std::string_view> w;
  Builder builder;
  const std::size_t piece = builder.Piece(-1);
  std::vector<int64_t> loop;
  bool in_facet = false;
  while (words.Next_Line(&w)) {
    if (w.empty()) continue;
    if (w[0] == "facet") {
      in_facet = true;
      loop.clear();
    } else if (w[0] == "vertex") {
      double p[3];
      if (!in_facet || w.size() != 4 || !Number(w[1], &p[0]) || !Number(w[2], &p[1]) ||
          !Number(w[3], &p[2])) {
        Bad(Line_Text(words.Line()) + "a vertex needs three numbers inside a facet");
      }
      // The new point's index is taken before its coordinates are added. Every vertex line makes a
      // point of its own, even where facets touch.
      loop.push_back(static_cast<int64_t>(builder.points.size() / 3));
      for (double x : p) builder.points.push_back(static_cast<float>(x));
      if (builder.points.size() / 3 >= kMaxCount) Bad("more than 2^31 points");
    } else if (w[0] == "endfacet") {
      if (loop.size() < 3) {
        Bad(Line_Text(words.Line()) + "a facet with fewer than three vertices");
      }
      // A facet with more than three vertices is accepted and split as a fan.
      builder.Polygon(piece, loop);
      in_facet = false;
    }
  }
  // A file that ends between facets is accepted, even without endsolid; one that ends within a
  // facet would have lost a triangle.
  if (in_facet) Bad("text STL cut short inside a facet");
  builder.Finish(model);
}

// ------------------------------------------------------------------- OBJ

// Material colours of an MTL file: Kd, 0 to 1 per channel.
void Read_Mtl(const std::string& path, std::map<std::string, int64_t>* colours) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;  // a missing library leaves the model uncoloured
  std::ostringstream text;
  text << file.rdbuf();
  const std::string bytes = text.str();
  Words words(bytes);
  std::vector<std::string_view> w;
  std::string name;
  while (words.Next_Line(&w)) {
    if (w.size() >= 2 && w[0] == "newmtl") {
      // Stays current for the Kd lines that follow. A Kd before any newmtl has no material to
      // belong to and is ignored.
      name = std::string(w[1]);
    } else if (w.size() >= 4 && w[0] == "Kd" && !name.empty()) {
      int64_t key = 0;
      for (int k = 1; k <= 3; ++k) {
        double c = 0;
        if (!Number(w[k], &c) || !std::isfinite(c)) c = 0;
        // Each channel is rounded to 0 to 255 and shifted in from the right: Kd 1 0.5 0 gives 255,
        // 128 and 0, so the key 0xFF8000. A channel that is not a finite number counts as 0
        // instead of failing the model.
        key = (key << 8) | static_cast<int64_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255));
      }
      (*colours)[name] = key;
    }
  }
}

// Lines are handled in file order, as usemtl sets the piece for the faces after it and negative
// corners depend on the vertices read so far. An empty folder means there is no place to look for
// material files.
void Read_Obj(const std::string& bytes, const std::string& folder, Read_Model* model) {
  Words words(bytes);
  std::vector<std::string_view> w;
  Builder builder;
  std::map<std::string, int64_t> colours;
  // Faces before the first usemtl go to the colourless piece.
  std::size_t piece = builder.Piece(-1);
  std::vector<int64_t> corners;
  bool any_face = false;
  while (words.Next_Line(&w)) {
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "v") {
      double p[3];
      if (w.size() < 4 || !Number(w[1], &p[0]) || !Number(w[2], &p[1]) || !Number(w[3], &p[2])) {
        Bad(Line_Text(words.Line()) + "a vertex needs three numbers");
      }
      // Values after the third coordinate are ignored.
      for (double x : p) builder.points.push_back(static_cast<float>(x));
      if (builder.points.size() / 3 >= kMaxCount) Bad("more than 2^31 points");
    } else if (w[0] == "f") {
      corners.clear();
      // The number of vertices up to this line, not in the whole file: with 8 defined so far,
      // corner -1 is index 7 and -8 is index 0.
      const int64_t defined = static_cast<int64_t>(builder.points.size() / 3);
      for (std::size_t i = 1; i < w.size(); ++i) {
        // v, v/t, v//n or v/t/n: the vertex is the first number.
        int64_t index = 0;
        // For '12//7' only '12' is parsed. Numbering starts at one, so 0 names nothing.
        if (!Integer(w[i].substr(0, w[i].find('/')), &index) || index == 0) {
          Bad(Line_Text(words.Line()) + "a face's corner '" + std::string(w[i]) +
              "' is not a vertex number");
        }
        // Negative numbers count back from the last vertex defined.
        corners.push_back(index > 0 ? index - 1 : defined + index);
        // Only a negative number reaching back past the first vertex can fail here. One that is
        // too high may name a vertex defined further down, so it is left to Builder::Finish.
        if (corners.back() < 0) {
          Bad(Line_Text(words.Line()) + "a face names vertex " + std::to_string(index) +
              " of " + std::to_string(defined));
        }
      }
      if (corners.size() < 3) Bad(Line_Text(words.Line()) + "a face with fewer than three corners");
      builder.Polygon(piece, corners);
      any_face = true;
    } else if (w[0] == "usemtl") {
      // Looked up at once, so the mtllib line has to come before the usemtl that needs it. An
      // unknown material falls back to the colourless piece, and materials of equal colour share
      // one piece because the key is the colour, not the name.
      const auto found = w.size() >= 2 ? colours.find(std::string(w[1])) : colours.end();
      piece = builder.Piece(found != colours.end() ? found->second : -1);
    } else if (w[0] == "mtllib" && !folder.empty()) {
      // One line may name several libraries. They add to the same map, and a material defined
      // again takes the later colour.
      for (std::size_t i = 1; i < w.size(); ++i) {
        // Beside the model only: a name from the file never leads elsewhere.
        const std::string name(w[i]);
        if (name.find('/') == std::string::npos && name != "." && name != "..") {
          Read_Mtl(folder + "/" + name, &colours);
        }
      }
    }
  }
  if (!any_face) Bad("an OBJ file with no faces");
  builder.Finish(model);
}

// ------------------------------------------------------------------- PLY

enum class Ply_Type { kInt8, kUint8, kInt16, kUint16, kInt32, kUint32, kFloat32, kFloat64 };

int Size_Of(Ply_Type type) {
  // Indexed by the enumerator's value, so this table must follow the order of Ply_Type.
  static constexpr int kSizes[] = {1, 1, 2, 2, 4, 4, 4, 8};
  return kSizes[static_cast<int>(type)];
}

bool Type_Of(std::string_view name, Ply_Type* type) {
  // Each type has two spellings, the older C-like one and the one with its width.
  static const struct {
    const char* name;
    Ply_Type type;
  } kTypes[] = {{"char", Ply_Type::kInt8},     {"int8", Ply_Type::kInt8},
                {"uchar", Ply_Type::kUint8},   {"uint8", Ply_Type::kUint8},
                {"short", Ply_Type::kInt16},   {"int16", Ply_Type::kInt16},
                {"ushort", Ply_Type::kUint16}, {"uint16", Ply_Type::kUint16},
                {"int", Ply_Type::kInt32},     {"int32", Ply_Type::kInt32},
                {"uint", Ply_Type::kUint32},   {"uint32", Ply_Type::kUint32},
                {"float", Ply_Type::kFloat32}, {"float32", Ply_Type::kFloat32},
                {"double", Ply_Type::kFloat64}, {"float64", Ply_Type::kFloat64}};
  for (const auto& row : kTypes) {
    if (name == row.name) {
      *type = row.type;
      return true;
    }
  }
  return false;
}

struct Ply_Property {
  std::string name;
  Ply_Type type;
  bool list = false;
  // For a list, the type of the length in front of the values, while type is that of the values
  // themselves. Unused for a scalar.
  Ply_Type count_type = Ply_Type::kUint8;
};

struct Ply_Element {
  std::string name;
  uint64_t count = 0;
  std::vector<Ply_Property> properties;
  // The index of the first property of that name, or -1. Read_Ply resolves names once per element
  // and then compares indices for each value.
  int Find(const char* name) const {
    for (std::size_t i = 0; i < properties.size(); ++i) {
      if (properties[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
};

// The values of a PLY body, in order: binary of either byte order, or text.
class Ply_Values {
 public:
  // The bytes are referred to, not copied, and must outlive this object. Binary values are read
  // through at_, text values through words_, which starts at the same place.
  Ply_Values(const std::string& bytes, std::size_t at, int format)
      : bytes_(bytes), at_(at), format_(format), words_(std::string_view(bytes).substr(at)) {}

  // A double holds every one of these types exactly, 32-bit integers included. For text the type
  // plays no part: the word is parsed as a number whatever the header declared.
  double Next(Ply_Type type) {
    if (format_ == kText) return Next_Word();
    const int size = Size_Of(type);
    if (bytes_.size() - at_ < static_cast<std::size_t>(size)) Bad("PLY file cut short");
    unsigned char raw[8];
    std::memcpy(raw, bytes_.data() + at_, size);
    at_ += size;
    // The copies below take the machine's little-endian order, so only big-endian values are
    // turned round, each over its own size.
    if (format_ == kBigEndian) std::reverse(raw, raw + size);
    switch (type) {
      case Ply_Type::kInt8: return static_cast<int8_t>(raw[0]);
      case Ply_Type::kUint8: return raw[0];
      case Ply_Type::kInt16: { int16_t v; std::memcpy(&v, raw, 2); return v; }
      case Ply_Type::kUint16: { uint16_t v; std::memcpy(&v, raw, 2); return v; }
      case Ply_Type::kInt32: { int32_t v; std::memcpy(&v, raw, 4); return v; }
      case Ply_Type::kUint32: { uint32_t v; std::memcpy(&v, raw, 4); return v; }
      case Ply_Type::kFloat32: { float v; std::memcpy(&v, raw, 4); return v; }
      case Ply_Type::kFloat64: { double v; std::memcpy(&v, raw, 8); return v; }
    }
    return 0;
  }
  // At least `count` more values of `size` bytes (a word of text takes two
  // characters) are there: counts the file states cannot outrun its size.
  void Expect(uint64_t count, int size) const {
    // Text reading does not move at_, so for text this is the length of the whole body rather than
    // of what is still unread.
    const uint64_t left = bytes_.size() - at_;
    const uint64_t need = format_ == kText ? 2 : static_cast<uint64_t>(size);
    // Dividing what is left, rather than multiplying the count, keeps a huge count from
    // overflowing past the check.
    if (count > left / std::max<uint64_t>(need, 1)) Bad("PLY file cut short: its header counts more than it holds");
  }

  static constexpr int kText = 0, kLittleEndian = 1, kBigEndian = 2;

 private:
  double Next_Word() {
    // Values are taken by number, not by line: a record may run over several lines and blank lines
    // are skipped.
    while (word_ >= line_.size()) {
      if (!words_.Next_Line(&line_)) Bad("PLY file cut short");
      word_ = 0;
    }
    double value = 0;
    if (!Number(line_[word_], &value)) {
      Bad("PLY value '" + std::string(line_[word_]) + "' is not a number");
    }
    ++word_;
    return value;
  }

  const std::string& bytes_;
  std::size_t at_;
  int format_;
  Words words_;
  std::vector<std::string_view> line_;
  std::size_t word_ = 0;
};

// Float channels run from 0 to 1 and are scaled, integer ones are taken as 0 to 255. Both are
// clamped, and a value that is not finite becomes 0 so that rounding is defined.
int64_t Colour_Key(const double rgb[3], bool floats) {
  int64_t key = 0;
  for (int k = 0; k < 3; ++k) {
    const double c = floats ? rgb[k] * 255 : rgb[k];
    key = (key << 8) | static_cast<int64_t>(std::lround(std::isfinite(c) ? std::clamp(c, 0.0, 255.0) : 0.0));
  }
  return key;
}

// Works in two steps: the header gives the elements and their properties in order, then the body
// is read by walking that same list. Values carry no names in the body, so the header's order is
// what gives each its meaning.
void Read_Ply(const std::string& bytes, Read_Model* model) {
  Words header(bytes);
  std::vector<std::string_view> w;
  // Negative until a format line is seen; the body cannot be read without it.
  int format = -1;
  std::vector<Ply_Element> elements;
  bool ended = false;
  header.Next_Line(&w);  // "ply"
  while (!ended && header.Next_Line(&w)) {
    if (w.empty()) continue;
    if (w[0] == "format" && w.size() >= 2) {
      if (w[1] == "ascii") format = Ply_Values::kText;
      else if (w[1] == "binary_little_endian") format = Ply_Values::kLittleEndian;
      else if (w[1] == "binary_big_endian") format = Ply_Values::kBigEndian;
      else Bad("PLY format '" + std::string(w[1]) + "' is not one of ascii, binary_little_endian, binary_big_endian");
    } else if (w[0] == "element" && w.size() == 3) {
      Ply_Element element;
      element.name = std::string(w[1]);
      int64_t count = 0;
      if (!Integer(w[2], &count) || count < 0) Bad(Line_Text(header.Line()) + "an element's count is not a number");
      element.count = static_cast<uint64_t>(count);
      elements.push_back(element);
    } else if (w[0] == "property") {
      // A property belongs to the latest element line, so there has to be one.
      if (elements.empty()) Bad(Line_Text(header.Line()) + "a property before any element");
      Ply_Property property;
      // A list has five words, as in 'property list uchar int vertex_indices'; a scalar has three,
      // as in 'property float x'.
      const bool list = w.size() == 5 && w[1] == "list";
      if ((!list && w.size() != 3) ||
          (list && (!Type_Of(w[2], &property.count_type) || !Type_Of(w[3], &property.type))) ||
          (!list && !Type_Of(w[1], &property.type))) {
        Bad(Line_Text(header.Line()) + "a property the PLY format does not define");
      }
      property.list = list;
      property.name = std::string(w.back());
      elements.back().properties.push_back(property);
    } else if (w[0] == "end_header") {
      ended = true;
    }
  }
  if (!ended) Bad("PLY header without end_header");
  if (format < 0) Bad("PLY header without its format");

  Builder builder;
  // Grows by one for each vertex read, also when the file has no vertex colours, so it can be
  // indexed by vertex number.
  std::vector<int64_t> vertex_colour;  // per vertex, -1 for none
  bool had_vertices = false;
  Ply_Values values(bytes, header.Offset(), format);
  std::vector<int64_t> corners;
  for (const Ply_Element& element : elements) {
    int min_size = 0;
    // The least one record can take: a list may be empty, so only its length counts. Three floats
    // and three uchar colours make 15 bytes, so 1000 such vertices need at least 15000.
    for (const Ply_Property& p : element.properties) min_size += Size_Of(p.list ? p.count_type : p.type);
    values.Expect(element.count, std::max(min_size, 1));
    // Only the first vertex element supplies points; a second would shift the numbers the faces
    // use. Other elements are still read, value by value, to reach what follows them.
    const bool is_vertex = element.name == "vertex" && !had_vertices;
    const bool is_face = element.name == "face";
    const int xyz[3] = {element.Find("x"), element.Find("y"), element.Find("z")};
    const int rgb[3] = {element.Find("red"), element.Find("green"), element.Find("blue")};
    // Both spellings of the property occur in PLY files.
    int indices = element.Find("vertex_indices");
    if (indices < 0) indices = element.Find("vertex_index");
    if (is_vertex && (xyz[0] < 0 || xyz[1] < 0 || xyz[2] < 0)) Bad("PLY vertices without x, y and z");
    if (is_face && (indices < 0 || !element.properties[indices].list)) {
      Bad("PLY faces without a vertex_indices list");
    }
    const bool coloured = rgb[0] >= 0 && rgb[1] >= 0 && rgb[2] >= 0;
    // The type of the red channel decides the scale for all three.
    const bool float_colour = coloured && (element.properties[rgb[0]].type == Ply_Type::kFloat32 ||
                                           element.properties[rgb[0]].type == Ply_Type::kFloat64);
    if (is_vertex) {
      if (element.count >= kMaxCount) Bad("more than 2^31 points");
      // Comes after Expect, so the memory asked for stays in proportion to the file's size.
      builder.points.reserve(3 * element.count);
      had_vertices = true;
    }
    for (uint64_t e = 0; e < element.count; ++e) {
      double scalar[3] = {0, 0, 0}, colour[3] = {0, 0, 0};
      corners.clear();
      for (std::size_t p = 0; p < element.properties.size(); ++p) {
        const Ply_Property& property = element.properties[p];
        if (property.list) {
          const double n = values.Next(property.count_type);
          // Written as a negation so that a NaN from a text file is refused too, before n is cast
          // to an integer.
          if (!(n >= 0) || n > 1e9) Bad("PLY list with a count of " + std::to_string(n));
          values.Expect(static_cast<uint64_t>(n), Size_Of(property.type));
          for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
            const double v = values.Next(property.type);
            if (is_face && static_cast<int>(p) == indices) {
              // Text bodies and float lists can hold 1.5, -1 or NaN, so the value is proved a
              // whole number in range before the cast. Whether that vertex exists is checked in
              // Builder::Finish, as faces may come before the vertices.
              if (!(v >= 0) || v != std::floor(v) || v >= double(kMaxCount)) {
                Bad("PLY face " + std::to_string(e) + " names vertex " + std::to_string(v));
              }
              corners.push_back(static_cast<int64_t>(v));
            }
          }
          continue;
        }
        // Read even if no branch below wants it, since skipping it would put every later value out
        // of step.
        const double v = values.Next(property.type);
        for (int k = 0; k < 3; ++k) {
          if (static_cast<int>(p) == xyz[k]) scalar[k] = v;
          if (static_cast<int>(p) == rgb[k]) colour[k] = v;
        }
      }
      if (is_vertex) {
        for (double x : scalar) builder.points.push_back(static_cast<float>(x));
        vertex_colour.push_back(coloured ? Colour_Key(colour, float_colour) : -1);
      } else if (is_face && corners.size() >= 3) {
        int64_t key = -1;
        if (coloured) {
          // The face's own colour wins; without one, the colour of its first corner's vertex
          // stands for the whole face. Vertices not read yet leave it colourless.
          key = Colour_Key(colour, float_colour);
        } else if (static_cast<uint64_t>(corners[0]) < vertex_colour.size()) {
          key = vertex_colour[static_cast<std::size_t>(corners[0])];
        }
        builder.Polygon(builder.Piece(key), corners);
      }
    }
  }
  builder.Finish(model);
}

// Lower case and without the dot: 'Part.STL' gives 'stl'. A dot that belongs to a folder does not
// count, so 'set.v2/part' gives an empty string.
std::string Lower_Extension(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension;
}

// Skips leading white space, then compares a prefix; the word may run on in the file.
bool Starts_With_Word(const std::string& bytes, const char* word) {
  std::size_t i = 0;
  while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
  return bytes.compare(i, std::strlen(word), word) == 0;
}

bool Is_Zip(const std::string& bytes) { return bytes.compare(0, 4, "PK\x03\x04", 4) == 0; }

// Everything but 3MF, which lib3mf reads from the file.
void Parse(const std::string& bytes, const std::string& extension,
           const std::string& folder, Read_Model* model) {
  // The order of these tests matters. A PLY file is known by its first line whatever it is called,
  // and the exact size of a binary STL is tried before 'solid', because a binary header may also
  // begin with that word.
  if (bytes.compare(0, 4, "ply\n") == 0 || bytes.compare(0, 5, "ply\r\n") == 0) {
    model->format = "ply";
    Read_Ply(bytes, model);
  } else if (Binary_Stl_Size(bytes)) {
    model->format = "stl";
    Read_Binary_Stl(bytes, model);
  } else if (Starts_With_Word(bytes, "solid") &&
             bytes.find("facet", 0) != std::string::npos) {
    model->format = "stl";
    Read_Text_Stl(bytes, model);
  } else if (extension == "stl") {
    // Reached by an STL whose size does not match its count, so a file cut short gets a message
    // with both counts, while extra bytes at the end are tolerated.
    model->format = "stl";
    Read_Binary_Stl(bytes, model);
  } else if (extension == "obj") {
    model->format = "obj";
    // OBJ has no signature, so the extension is the only sign of it.
    Read_Obj(bytes, folder, model);
  } else if (extension == "ply") {
    Bad("not a PLY file: it does not start with 'ply'");
  } else if (extension == "3mf") {
    Bad("not a 3MF package: it is not a zip file");
  } else {
    Bad("not a model file Orvex reads (STL, OBJ, PLY or 3MF)");
  }
}

// When ok is false, the error has been left to the reader that failed and is not touched. An empty
// model counts as a failure even if it parsed, such as a binary STL with a count of 0.
bool Finish(bool ok, const std::string& name, Read_Model* model, std::string* error) {
  if (!ok) return false;
  std::size_t triangles = 0;
  for (const Model_Piece& piece : model->pieces) triangles += piece.mesh.Triangle_Count();
  if (triangles == 0) {
    *error = "cannot read " + name + ": it holds no triangles";
    return false;
  }
  return true;
}

}  // namespace

// The extension is compared as given, so it must be lower case without the dot, such as 'obj'.
bool Read_Model_Bytes(const std::string& bytes, const std::string& extension,
                      Read_Model* model, std::string* error) {
  *model = Read_Model();
  try {
    if (Is_Zip(bytes)) Bad("a 3MF package is read from its file");
    // No folder is passed, so an OBJ model's mtllib lines are ignored and it comes out colourless.
    Parse(bytes, extension, "", model);
  } catch (const Bad_File& bad) {
    *model = Read_Model();
    *error = "cannot read the model: " + bad.reason;
    return false;
  }
  return Finish(true, "the model", model, error);
}

// Reads the whole file into memory before parsing, except for a zip file, which is handed on by
// its path.
bool Read_Model_File(const std::string& path, Read_Model* model, std::string* error) {
  *model = Read_Model();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Four bytes are enough to tell a zip file, so a 3MF package is not loaded here first. The test
  // goes by content, not by the extension.
  char magic[4] = {0, 0, 0, 0};
  file.read(magic, 4);
  if (file.gcount() == 4 && Is_Zip(std::string(magic, 4))) {
    file.close();
    return Finish(Read_3mf_File(path, model, error), path, model, error);
  }
  file.seekg(0);
  std::string bytes;
  {
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    bytes = text.str();
  }
  const std::size_t slash = path.rfind('/');
  // Where an OBJ's material files are looked for: 'models/a.obj' gives 'models', 'a.obj' gives
  // '.', and '/a.obj' keeps its slash, as an empty folder would turn the lookup off.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
  try {
    Parse(bytes, Lower_Extension(path), folder, model);
  } catch (const Bad_File& bad) {
    *model = Read_Model();
    *error = "cannot read " + path + ": " + bad.reason;
    return false;
  }
  return Finish(true, path, model, error);
}

}  // namespace orvex
