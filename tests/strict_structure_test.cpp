// The strict walk that every file passes before a DICOM parser sees it: it
// takes every encoding the reader takes and names what the parser names,
// and it refuses damaged structure, including every file cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vtkObject.h>

#include "intake/intake.h"
#include "support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Read_File;
using test::TempDir;

const std::string kSeeds = std::string(ORVEX_FUZZ_DIR) + "/read/seeds/";

std::string Write(const TempDir& dir, const std::string& name,
                  const std::string& bytes) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

uint32_t Le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

std::string Le32_Bytes(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// The file meta group of a file with a preamble, and its data set.
struct Parts {
  std::string meta, data_set;
};
Parts Split(const std::string& file) {
  const size_t meta_end = 144 + Le32(file, 140);  // (0002,0000) at 132
  return {file.substr(132, meta_end - 132), file.substr(meta_end)};
}

// Well-formed files, as stored and in the other forms the reader takes
// (without preamble, without file meta group): the walk accepts each, and
// what it names is what vtk-dicom's parser names.
TEST(StrictStructure, AcceptsEveryEncodingTheReaderTakesAndNamesItsValues) {
  std::vector<std::string> files;
  for (const char* seed : {"explicit-le.dcm", "implicit-le.dcm", "j2k.dcm",
                           "j2k-lossy.dcm", "jpeg-lossless.dcm",
                           "jpeg-lossy.dcm", "jpegls.dcm", "jpegls-near.dcm",
                           "rle.dcm"}) {
    files.push_back(kSeeds + seed);
  }
  for (const char* folder : {"/ct-slice-encodings", "/ct-head-phantom-5mm"}) {
    const std::string path = std::string(ORVEX_SHARED_DATA) + folder;
    if (!fs::is_directory(path)) continue;
    for (const auto& entry : fs::directory_iterator(path)) {
      const std::string name = entry.path().filename().string();
      if (name.find("Deflated") == std::string::npos) {
        files.push_back(entry.path().string());
      }
    }
  }
  TempDir dir;
  for (const char* native : {"explicit-le.dcm", "implicit-le.dcm"}) {
    const Parts parts = Split(Read_File(kSeeds + native));
    files.push_back(Write(dir, std::string("bare-") + native,
                          parts.meta + parts.data_set));
    files.push_back(Write(dir, std::string("no-meta-") + native,
                          parts.data_set));
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const File_Structure walk = Check_Structure(file);
    EXPECT_TRUE(walk.well_formed);
    const Header_Check parse = Check_Header(file);
    EXPECT_TRUE(parse.Readable_Slice());
    EXPECT_FALSE(parse.series_uid.empty());
    EXPECT_EQ(walk.series_uid, parse.series_uid);
    EXPECT_EQ(walk.sop_class, parse.sop_class);
    EXPECT_EQ(walk.has_derivation, parse.has_derivation);
  }
}

// Every file cut short, at any byte, is refused: by the walk, or, cut
// exactly between two elements before the pixel data, as a file without
// pixel data.
TEST(StrictStructure, NoCutOfASliceIsAReadableSlice) {
  vtkObject::GlobalWarningDisplayOff();
  TempDir dir;
  for (const char* seed : {"explicit-le.dcm", "implicit-le.dcm", "j2k.dcm",
                           "rle.dcm"}) {
    const std::string whole = Read_File(kSeeds + seed);
    // Every byte up to the pixel data's value, then every 61st.
    const size_t pixels = whole.rfind(std::string("\xe0\x7f\x10\x00", 4)) + 12;
    for (size_t keep = 0; keep < whole.size();
         keep += keep < pixels ? 1 : 61) {
      const std::string path = Write(dir, "cut.dcm", whole.substr(0, keep));
      const Header_Check check = Check_Header(path);
      ASSERT_FALSE(check.Readable_Slice()) << seed << " cut to " << keep;
      ASSERT_TRUE(keep < 132 || check.Damaged()) << seed << " cut to " << keep;
    }
  }
}

// A header longer than the part read first has the whole file walked.
TEST(StrictStructure, LongHeaderIsWalkedWhole) {
  const Parts parts = Split(Read_File(kSeeds + "explicit-le.dcm"));
  // A private OB value of 100 KB ahead of the data set's first element.
  const std::string long_value =
      std::string("\x09\x00\x10\x10OB\0\0", 8) + Le32_Bytes(100000) +
      std::string(100000, '\x5a');
  TempDir dir;
  const std::string path =
      Write(dir, "long.dcm",
            std::string(128, '\0') + "DICM" + parts.meta + long_value +
                parts.data_set);
  const File_Structure walk = Check_Structure(path);
  EXPECT_TRUE(walk.well_formed);
  EXPECT_TRUE(walk.complete);
  EXPECT_EQ(walk.series_uid, Check_Header(path).series_uid);
}

// Damaged structure in an otherwise good slice.
TEST(StrictStructure, RefusesWhatStraysFromTheStandardEncoding) {
  const std::string good = Read_File(kSeeds + "explicit-le.dcm");
  const Parts parts = Split(good);
  const std::string preamble = std::string(128, '\0') + "DICM";
  const auto with_element = [&](const std::string& element) {
    return preamble + parts.meta + element + parts.data_set;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"an unknown VR",
       with_element(std::string("\x08\x00\x05\x00XX\x02\x00" "ab", 10))},
      {"an undefined-length value that is no sequence",
       with_element(std::string("\x09\x00\x10\x10OB\0\0\xff\xff\xff\xff", 12) +
                    std::string("\xfe\xff\xdd\xe0\0\0\0\0", 8))},
      {"a sequence without its delimiter",
       with_element(std::string("\x08\x00\x15\x11SQ\0\0\xff\xff\xff\xff", 12) +
                    std::string("\xfe\xff\x00\xe0\0\0\0\0", 8))},
      {"an item delimiter in the data set",
       with_element(std::string("\xfe\xff\x0d\xe0\0\0\0\0", 8))},
      {"a value longer than the file",
       with_element(std::string("\x09\x00\x10\x10OB\0\0", 8) +
                    Le32_Bytes(0x7fffffff))},
      {"a sequence of defined length holding no item",
       with_element(std::string("\x08\x00\x15\x11SQ\0\0\x04\0\0\0abcd", 16))},
      {"a file meta group length that is not its length",
       preamble + parts.meta.substr(0, 8) +
           Le32_Bytes(Le32(parts.meta, 8) + 2) + parts.meta.substr(12) +
           parts.data_set},
      {"a deflated data set", Read_File(kSeeds + "deflated.dcm")},
      {"an implicit-VR data set under an explicit transfer syntax",
       preamble + parts.meta +
           Split(Read_File(kSeeds + "implicit-le.dcm")).data_set},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_FALSE(Check_Structure(Write(dir, "bad.dcm", c.bytes)).well_formed);
  }
}

// The codestream of a compressed slice must describe the data set's image:
// GDCM sizes its buffer by the data set, its decoders write what the
// codestream says.
TEST(StrictStructure, RefusesACodestreamThatDescribesAnotherImage) {
  // Offsets of the codestream fields in the seeds, found by their markers.
  const auto changed = [](const char* seed, const std::string& marker,
                          size_t offset, const std::string& bytes) {
    std::string file = Read_File(kSeeds + seed);
    const size_t at = file.find(marker);
    return at == std::string::npos ? std::string()
                                   : file.replace(at + offset, bytes.size(),
                                                  bytes);
  };
  const std::string siz("\xff\x4f\xff\x51", 4);
  // The codestream of the JPEG 2000 seed inside a JP2 file (signature box,
  // codestream box), as some encoders store it.
  const auto in_jp2 = [&](const std::string& file) {
    const size_t start = file.find(siz);
    const size_t length = Le32(file, start - 4);
    std::string fragment = std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) +
                           std::string("\0\0", 2) +
                           char((length + 8) >> 8) + char(length + 8) +
                           "jp2c" + file.substr(start, length);
    if (fragment.size() % 2 != 0) fragment += '\0';
    return file.substr(0, start - 4) + Le32_Bytes(fragment.size()) +
           fragment + file.substr(start + length);
  };
  const std::string rle_header = std::string("\x02\0\0\0\x40\0\0\0", 8);
  struct Case {
    const char* what;
    std::string bytes;
    bool well_formed;
  };
  const Case cases[] = {
      {"JPEG 2000 as made", changed("j2k.dcm", siz, 0, siz), true},
      {"JPEG 2000 in a JP2 file", in_jp2(Read_File(kSeeds + "j2k.dcm")),
       true},
      {"JPEG 2000 in a JP2 file, one column wider",
       in_jp2(changed("j2k.dcm", siz, 8, std::string("\0\0\0\x21", 4))),
       false},
      {"JPEG 2000 one column wider",
       changed("j2k.dcm", siz, 8, std::string("\0\0\0\x21", 4)), false},
      {"JPEG 2000 far taller",
       changed("j2k.dcm", siz, 12, std::string("\0\0\xfd\x20", 4)), false},
      {"JPEG 2000 with two components",
       changed("j2k.dcm", siz, 40, std::string("\0\x02", 2)), false},
      {"JPEG 2000 samples wider than allocated",
       changed("j2k.dcm", siz, 42, std::string("\x10", 1)), false},
      {"JPEG-LS one row more",
       changed("jpegls.dcm", std::string("\xff\xf7", 2), 5,
               std::string("\0\x21", 2)),
       false},
      {"JPEG lossless one column fewer",
       changed("jpeg-lossless.dcm", std::string("\xff\xc3", 2), 7,
               std::string("\0\x1f", 2)),
       false},
      {"RLE as made", changed("rle.dcm", rle_header, 0, rle_header), true},
      {"RLE with three segments for two bytes a sample",
       changed("rle.dcm", rle_header, 0, std::string("\x03", 1)), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(Check_Structure(Write(dir, "slice.dcm", c.bytes)).well_formed,
              c.well_formed);
  }
}

}  // namespace
}  // namespace orvex
