#include "formats/three_mf_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include <isa-l.h>
#include <vtkSMPTools.h>
#include <zlib.h>

#include "platform/temporary_files.h"

namespace orvex {
namespace {

constexpr const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"model\" "
    "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>"
    "<Default Extension=\"png\" ContentType=\"image/png\"/></Types>\n";
constexpr const char* kRelationships =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>";
// The package thumbnail, where 3MF readers look for it (the package's
// relationship names it).
constexpr const char* kThumbnail = "Metadata/thumbnail.png";
constexpr const char* kThumbnailRelationship =
    "<Relationship Target=\"/Metadata/thumbnail.png\" Id=\"rel1\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
    "thumbnail\"/>";

// Vertices or triangles formatted per block, on all threads.
constexpr size_t kBlock = 1 << 13;

// Bytes whose room is taken without being cleared: the model's text and
// its deflated pieces pass through hundreds of megabytes of them.
struct Bytes {
  std::unique_ptr<char[]> data;
  size_t size = 0, room = 0;
  char* Room(size_t bytes) {
    if (bytes > room) {
      data.reset(new char[bytes]);
      room = bytes;
    }
    return data.get();
  }
};

// A deflated piece of an entry: its raw size and checksum, and its data,
// which ends on a byte and not the stream (see Package::Put).
struct Packed {
  Bytes data;
  uint32_t crc = 0;
  size_t size = 0;
};

bool Deflate_Piece(const char* text, size_t size, Bytes& level, Packed* out) {
  out->size = size;
  out->crc = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(text), size);
  isal_zstream z;
  isal_deflate_init(&z);
  z.level = 1;
  z.level_buf = reinterpret_cast<uint8_t*>(level.Room(ISAL_DEF_LVL1_DEFAULT));
  z.level_buf_size = uint32_t(ISAL_DEF_LVL1_DEFAULT);
  z.flush = SYNC_FLUSH;
  z.end_of_stream = 0;
  // Stored blocks at worst, with their headers and the flush.
  const size_t room = size + size / 16 + 1024;
  z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
  z.avail_in = uint32_t(size);
  z.next_out = reinterpret_cast<uint8_t*>(out->data.Room(room));
  z.avail_out = uint32_t(room);
  const bool done = isal_deflate(&z) == COMP_OK && z.avail_in == 0;
  out->data.size = room - z.avail_out;
  return done;
}

// A package's entries, stored, written through one descriptor; sizes and
// checksums are put into each entry's header once it is written.
class Package {
 public:
  explicit Package(int fd) : fd_(fd) {}

  // An entry stored as it is, or deflated (in pieces that each end on a
  // byte, which joined make one deflate stream: the model's text is
  // compressed on all threads).
  void Begin(const char* name, bool deflated) {
    entries_.push_back({name, offset_, 0, 0, 0, deflated});
    unsigned char header[30] = {};
    Header(header, entries_.back(), false);
    Raw(header, sizeof header);
    Raw(name, std::strlen(name));
    data_start_ = offset_;
  }
  bool Deflated() const { return entries_.back().deflated; }
  void Put(const char* data, size_t size) {
    Entry& e = entries_.back();
    if (!e.deflated) {
      Joined(crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(data), size), size);
      Raw(data, size);
      return;
    }
    Packed piece;
    Bytes level;
    if (!Deflate_Piece(data, size, level, &piece)) ok_ = false;
    Put(piece);
  }
  void Put(const std::string& text) { Put(text.data(), text.size()); }
  // A piece of a deflated entry, in order.
  void Put(const Packed& piece) {
    Joined(piece.crc, piece.size);
    Raw(piece.data.data.get(), piece.data.size);
  }
  void Fail() { ok_ = false; }
  void End() {
    Entry& e = entries_.back();
    // A deflated entry ends with an empty final block.
    if (e.deflated) Raw("\x03\x00", 2);
    e.stored = offset_ - data_start_;
    if (!e.deflated && e.stored != e.size) ok_ = false;
    Flush();
    unsigned char header[30] = {};
    Header(header, e, false);
    if (ok_ && ::pwrite(fd_, header, sizeof header, off_t(e.offset)) != ssize_t(sizeof header)) {
      ok_ = false;
    }
  }
  bool Finish() {
    const uint64_t directory = offset_;
    for (const Entry& e : entries_) {
      unsigned char header[46] = {};
      Header(header, e, true);
      Raw(header, sizeof header);
      Raw(e.name, std::strlen(e.name));
    }
    const uint64_t size = offset_ - directory;
    unsigned char end[22] = {};
    Put32(end, 0x06054b50);
    Put16(end + 8, uint16_t(entries_.size()));
    Put16(end + 10, uint16_t(entries_.size()));
    Put32(end + 12, uint32_t(size));
    Put32(end + 16, uint32_t(directory));
    Raw(end, sizeof end);
    Flush();
    return ok_ && !too_large_;
  }
  bool Too_Large() const { return too_large_; }

 private:
  struct Entry {
    const char* name;
    uint64_t offset;  // of its local header
    uint64_t size;    // of its data
    uint64_t stored;  // in the package
    uLong crc;
    bool deflated;
  };
  // The entry's checksum and size with a piece of `size` bytes added.
  void Joined(uint32_t crc, size_t size) {
    Entry& e = entries_.back();
    e.crc = crc32_combine(e.crc, crc, z_off_t(size));
    e.size += size;
  }
  static void Put16(unsigned char* at, uint16_t v) { at[0] = v & 0xff, at[1] = v >> 8; }
  static void Put32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = (v >> (8 * i)) & 0xff;
  }
  // A local header (30 bytes) or a central directory one (46).
  void Header(unsigned char* h, const Entry& e, bool central) {
    if (e.size > 0xffffffffu || e.stored > 0xffffffffu || e.offset > 0xffffffffu) {
      too_large_ = true;
    }
    unsigned char* at = h;
    Put32(at, central ? 0x02014b50 : 0x04034b50);
    at += 4;
    if (central) Put16(at, 20), at += 2;  // made by
    Put16(at, 20);                        // needed to extract: 2.0
    Put16(at + 4, e.deflated ? 8 : 0);    // deflated or stored
    Put16(at + 6, 0);                     // 00:00
    Put16(at + 8, 0x21);                  // 1980-01-01
    Put32(at + 10, uint32_t(e.crc));
    Put32(at + 14, uint32_t(e.stored));
    Put32(at + 18, uint32_t(e.size));
    Put16(at + 22, uint16_t(std::strlen(e.name)));
    if (central) Put32(at + 36, uint32_t(e.offset));
  }
  void Raw(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    offset_ += size;
    if (buffer_.size() >= (size_t{1} << 22)) Flush();
  }
  void Flush() {
    if (ok_) ok_ = platform::Write_All(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  int fd_;
  std::vector<Entry> entries_;
  std::vector<char> buffer_;
  uint64_t offset_ = 0, data_start_ = 0;
  bool ok_ = true, too_large_ = false;
};

// `text` as XML attribute text: markup escaped, characters XML does not
// allow left out.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c >= 0x20 || c == '\t') out += char(c);
    }
  }
  return out;
}

// Numbers written into a buffer with room for them: a float in its
// shortest exact form (at most 15 characters), an index in decimal.
char* Put_Number(char* at, float value) {
  return std::to_chars(at, at + 16, value).ptr;
}
char* Put_Number(char* at, int32_t value) {
  return std::to_chars(at, at + 11, value).ptr;
}
template <size_t N>
char* Put_Text(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}
// An element of three numbered attributes, e.g. <vertex x="" y="" z=""/>,
// from the start of its tag to the start of each value.
template <typename T, size_t A, size_t B, size_t C>
char* Put_Element(char* at, const char (&first)[A], const char (&second)[B],
                  const char (&third)[C], const T* values) {
  at = Put_Number(Put_Text(at, first), values[0]);
  at = Put_Number(Put_Text(at, second), values[1]);
  at = Put_Number(Put_Text(at, third), values[2]);
  return Put_Text(at, "\"/>");
}

// A piece of the model's text: literal text, or a run of a mesh's vertices
// or triangles.
struct Job {
  std::string text;
  const Mesh* mesh = nullptr;
  bool triangles = false;
  size_t first = 0, last = 0;
};

// The runs of `count` items of `mesh`, as jobs.
void Add_Runs(std::vector<Job>& jobs, const Mesh& mesh, bool triangles, size_t count) {
  for (size_t first = 0; first < count; first += kBlock) {
    Job job;
    job.mesh = &mesh;
    job.triangles = triangles;
    job.first = first;
    job.last = std::min(count, first + kBlock);
    jobs.push_back(std::move(job));
  }
}

// `job`'s text into `text`.
void Format(const Job& job, Bytes& text) {
  if (job.mesh == nullptr) {
    std::memcpy(text.Room(job.text.size()), job.text.data(), job.text.size());
    text.size = job.text.size();
    return;
  }
  const Mesh& mesh = *job.mesh;
  // At most 68 characters a vertex and 62 a triangle.
  char* const begin = text.Room((job.last - job.first) * (job.triangles ? 64 : 72));
  char* at = begin;
  if (job.triangles) {
    for (size_t t = job.first; t < job.last; ++t) {
      at = Put_Element(at, "<triangle v1=\"", "\" v2=\"", "\" v3=\"", &mesh.triangles[3 * t]);
    }
  } else {
    for (size_t v = job.first; v < job.last; ++v) {
      at = Put_Element(at, "<vertex x=\"", "\" y=\"", "\" z=\"", &mesh.points[3 * v]);
    }
  }
  text.size = size_t(at - begin);
}

// The jobs formatted and deflated on all threads, a task a job, whatever
// part each belongs to (a structure's own runs are too few to keep the
// threads busy), put into the package in order; a batch at a time, so
// that only two batches' deflated pieces are held: one task of each batch
// puts the one before (the writing is serial, and the threads would wait
// for it).
void Put_Jobs(Package& package, const std::vector<Job>& jobs) {
  const size_t batch = 8 * size_t(std::max(1, vtkSMPTools::GetEstimatedNumberOfThreads()));
  std::vector<Packed> pieces[2] = {std::vector<Packed>(batch), std::vector<Packed>(batch)};
  std::vector<char> failed[2] = {std::vector<char>(batch), std::vector<char>(batch)};
  size_t held = 0;  // pieces of the last batch not yet put
  const auto put = [&](int side) {
    for (size_t b = 0; b < held; ++b) {
      if (failed[side][b]) package.Fail();
      package.Put(pieces[side][b]);
    }
  };
  int side = 0;
  for (size_t first = 0; first < jobs.size(); first += batch, side ^= 1) {
    const size_t count = std::min(batch, jobs.size() - first);
    std::vector<Packed>& made = pieces[side];
    std::vector<char>& bad = failed[side];
    vtkSMPTools::For(size_t{0}, count + 1, size_t{1}, [&](size_t b0, size_t b1) {
      Bytes text, level;
      for (size_t b = b0; b < b1; ++b) {
        if (b == count) {
          put(side ^ 1);
          continue;
        }
        Format(jobs[first + b], text);
        bad[b] = !Deflate_Piece(text.data.get(), text.size, level, &made[b]);
      }
    });
    held = count;
  }
  put(side ^ 1);
}

}  // namespace

bool Write_3mf_Package(const std::vector<Model_Part>& parts, const std::string& path,
                       std::string* error, const std::vector<uint8_t>* thumbnail_png) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  Package package(fd);
  package.Begin("[Content_Types].xml", false);
  package.Put(kContentTypes, std::strlen(kContentTypes));
  package.End();
  const bool thumbnail = thumbnail_png != nullptr && !thumbnail_png->empty();
  package.Begin("_rels/.rels", false);
  package.Put(std::string(kRelationships) + (thumbnail ? kThumbnailRelationship : "") +
              "</Relationships>\n");
  package.End();
  if (thumbnail) {
    // Stored: a PNG is compressed already.
    package.Begin(kThumbnail, false);
    package.Put(reinterpret_cast<const char*>(thumbnail_png->data()), thumbnail_png->size());
    package.End();
  }
  package.Begin("3D/3dmodel.model", true);
  std::vector<Job> jobs(1);
  std::string* text = &jobs.back().text;
  *text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<model unit=\"millimeter\" xml:lang=\"en-US\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
      " <resources>\n  <basematerials id=\"1\">\n";
  for (const Model_Part& part : parts) {
    char color[16];
    std::snprintf(color, sizeof color, "#%02X%02X%02X", part.color[0], part.color[1],
                  part.color[2]);
    *text += "   <base name=\"" + Escaped(part.name) + "\" displaycolor=\"" + color + "\"/>\n";
  }
  *text += "  </basematerials>\n";
  for (size_t p = 0; p < parts.size(); ++p) {
    const Mesh& mesh = *parts[p].mesh;
    *text += "  <object id=\"" + std::to_string(p + 2) + "\" name=\"" +
             Escaped(parts[p].name) + "\" pid=\"1\" pindex=\"" + std::to_string(p) +
             "\" type=\"model\">\n   <mesh>\n    <vertices>\n";
    Add_Runs(jobs, mesh, false, mesh.Vertex_Count());
    jobs.emplace_back();
    jobs.back().text = "\n    </vertices>\n    <triangles>\n";
    Add_Runs(jobs, mesh, true, mesh.Triangle_Count());
    jobs.emplace_back();
    text = &jobs.back().text;
    *text = "\n    </triangles>\n   </mesh>\n  </object>\n";
  }
  *text += " </resources>\n <build>\n";
  for (size_t p = 0; p < parts.size(); ++p) {
    *text += "  <item objectid=\"" + std::to_string(p + 2) + "\"/>\n";
  }
  *text += " </build>\n</model>\n";
  Put_Jobs(package, jobs);
  package.End();
  const bool written = package.Finish();
  const int saved = errno;
  if (::close(fd) != 0 || !written) {
    *error = package.Too_Large() ? "the package would pass 4 GiB (write one file per "
                                   "structure instead)"
             : saved != 0 ? std::strerror(saved)
                          : "write failed";
    return false;
  }
  return true;
}

}  // namespace orvex
