// The pictures a conversion makes: the preview beside the model, both or
// neither, and the thumbnail every 3MF carries, read back by lib3mf.
#include <gtest/gtest.h>

#include <Model/COM/NMR_DLLInterfaces.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nifti2_io.h>
#include <nlohmann/json.hpp>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPNGReader.h>

#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The series is written once, on the first call, and shared by the tests that convert it. The
// folder object is static too and declared before the path, so the files stay on disk as long as
// the returned reference is in use.
const std::string& Phantom() {
  static TempDir dir;
  static const std::string folder = [] {
    test::Write_Series(test::Small_Series("slice", 12, 48), dir / "series");
    return dir / "series";
  }();
  return folder;
}

// Width and height from a PNG's header; {0, 0} for anything that is not one.
std::array<uint32_t, 2> Png_Size(const std::string& bytes) {
  // The array holds nine bytes with its terminator, which is why the comparison below is told to
  // look at eight.
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  // 24 bytes cover the signature (8), the chunk's length (4), its type (4), width (4) and height
  // (4). The size is tested first because comparing at position 12 of a shorter string would
  // throw.
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  const auto word = [&](size_t at) {
    uint32_t v = 0;
    // PNG stores numbers with the high byte first: 00 00 01 00 becomes 256. The cast keeps a byte
    // above 127 from being sign-extended where char is signed.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  return {word(16), word(20)};
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives names in no fixed order, so they are sorted to compare with lists
  // written alphabetically.
  std::sort(names.begin(), names.end());
  return names;
}

// The package thumbnail as lib3mf finds it (through the package's
// relationship of the thumbnail type); empty when there is none.
std::string Thumbnail_Of(const std::string& path) {
  using namespace NMR;
  std::string png;
  PLib3MFModel* model = nullptr;
  PLib3MFModelReader* reader = nullptr;
  PLib3MFModelAttachment* thumbnail = nullptr;
  if (lib3mf_createmodel(&model) != LIB3MF_OK) return png;
  ULONG64 size = 0;
  // Each step needs the one before it, and the chain stops at the first failure. Passing false
  // asks lib3mf not to create a thumbnail that is absent, so the pointer may still be null after a
  // successful call.
  if (lib3mf_model_queryreader(model, "3mf", &reader) == LIB3MF_OK &&
      lib3mf_reader_readfromfileutf8(reader, path.c_str()) == LIB3MF_OK &&
      lib3mf_model_getpackagethumbnailattachment(model, false, &thumbnail) == LIB3MF_OK &&
      thumbnail != nullptr && lib3mf_attachment_getstreamsize(thumbnail, &size) == LIB3MF_OK) {
    png.resize(size);
    if (lib3mf_attachment_writetobuffer(thumbnail, reinterpret_cast<BYTE*>(png.data()), size) !=
        LIB3MF_OK) {
      // The string already has its full length here, so without this a failed copy would return
      // bytes that never came from the package.
      png.clear();
    }
  }
  if (thumbnail != nullptr) lib3mf_release(thumbnail);
  if (reader != nullptr) lib3mf_release(reader);
  lib3mf_release(model);
  return png;
}

// The options hold bare pointers into the caller's strings: both must outlive every conversion
// that uses the result.
orvex_convert_options With_Preview(const std::string& preview, const char* views, int size) {
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = ORVEX_EXTRACT_ISO;
  options.iso = 300;
  options.preview = preview.c_str();
  options.preview_views = views;
  options.preview_size = size;
  return options;
}

TEST(Preview, TheConversionWritesItBesideTheModelAnd3mfCarriesAThumbnail) {
  TempDir out;
  const std::string preview = out / "p.png";
  const orvex_convert_options options = With_Preview(preview, "anterior,superior", 64);
  for (const char* name : {"m.stl", "m.3mf"}) {
    SCOPED_TRACE(name);
    orvex_report report;
    orvex_report_init(&report);
    ASSERT_EQ(orvex_convert(Phantom().c_str(), (out / name).c_str(), &options, &report),
              ORVEX_OK)
        << report.message;
    EXPECT_GT(report.preview_seconds, 0);
    // The first call, given no buffer, only yields the length. One byte more is reserved for the
    // terminator, and the second call's result trims the string back to the text alone.
    std::string json(orvex_report_json(&report, nullptr, 0) + 1, '\0');
    json.resize(orvex_report_json(&report, json.data(), json.size()));
    EXPECT_EQ(nlohmann::json::parse(json)["seconds"]["preview"], report.preview_seconds);
    // Two views side by side, a caption under them.
    const auto size = Png_Size(test::Read_File(preview));
    // Two views of 64 pixels make a width of 128; the caption's height is left open, so only more
    // than 64 is asked.
    EXPECT_EQ(size[0], 128u);
    EXPECT_GT(size[1], 64u);
    // Otherwise the second round could pass on the first round's picture, and the listing at the
    // end would show it.
    fs::remove(preview);
  }
  EXPECT_EQ(Png_Size(Thumbnail_Of(out / "m.3mf")), (std::array<uint32_t, 2>{256, 256}));

  // Without a preview asked for: no picture, no preview time, and still the
  // 3MF's thumbnail.
  orvex_convert_options plain = With_Preview("", nullptr, 0);
  // A null pointer stands for no preview here, and it also replaces the pointer to the temporary
  // empty string passed above.
  plain.preview = nullptr;
  orvex_report report;
  orvex_report_init(&report);
  ASSERT_EQ(orvex_convert(Phantom().c_str(), (out / "n.3mf").c_str(), &plain, &report),
            ORVEX_OK);
  EXPECT_EQ(report.preview_seconds, 0);
  EXPECT_EQ(Listing(out.path()), (std::vector<std::string>{"m.3mf", "m.stl", "n.3mf"}));
  EXPECT_EQ(Png_Size(Thumbnail_Of(out / "n.3mf")), (std::array<uint32_t, 2>{256, 256}));
}

TEST(Preview, BadPreviewOptionsAreRefusedBeforeAnyWork) {
  TempDir out;
  // An earlier file under a name that some cases use shows that a refusal leaves it untouched.
  std::ofstream(out / "keep.png") << "earlier";
  fs::create_directory(out / "folder.png");
  const struct {
    const char* what;
    std::string preview;
    const char* views;
    int size;
    const char* says;
  } cases[] = {
      {"not a PNG name", out / "p.jpg", nullptr, 0, "must end in .png"},
      {"no such folder", out / "no/p.png", nullptr, 0, "does not exist"},
      {"a folder", out / "folder.png", nullptr, 0, "is a folder"},
      {"unknown view", out / "keep.png", "anterior,front", 0, "no view 'front'"},
      {"too small", out / "keep.png", nullptr, 8, "16..4096"},
      {"too large", out / "keep.png", nullptr, 5000, "16..4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const orvex_convert_options options = With_Preview(c.preview, c.views, c.size);
    orvex_report report;
    orvex_report_init(&report);
    EXPECT_EQ(orvex_convert(Phantom().c_str(), (out / "m.stl").c_str(), &options, &report),
              ORVEX_ERROR_ARGUMENT);
    EXPECT_NE(std::string(report.message).find(c.says), std::string::npos) << report.message;
  }
  // One listing after all the cases suffices: a model or picture left by any of them would appear
  // as an extra name.
  EXPECT_EQ(Listing(out.path()), (std::vector<std::string>{"folder.png", "keep.png"}));
  EXPECT_EQ(test::Read_File(out / "keep.png"), "earlier");
}

// Cancelled once the preview is made and before the model is written:
// neither file appears, earlier ones stay, no temporary file is left.
TEST(Preview, TheModelAndItsPreviewAppearTogetherOrNotAtAll) {
  TempDir out;
  std::ofstream(out / "m.stl") << "earlier model";
  std::ofstream(out / "p.png") << "earlier preview";
  orvex_convert_options options = With_Preview(out / "p.png", "oblique", 32);
  // The path passed above was a temporary that ended with its statement, so the option is pointed
  // at a named string before the conversion reads it.
  const std::string preview = out / "p.png";
  options.preview = preview.c_str();
  // A nonzero return cancels. The lambda captures nothing, which lets it convert to a plain
  // function pointer.
  options.progress = [](double, const char* stage, void*) {
    return std::strcmp(stage, "write") == 0 ? 1 : 0;
  };
  orvex_report report;
  orvex_report_init(&report);
  EXPECT_EQ(orvex_convert(Phantom().c_str(), (out / "m.stl").c_str(), &options, &report),
            ORVEX_ERROR_CANCELLED);
  EXPECT_EQ(Listing(out.path()), (std::vector<std::string>{"m.stl", "p.png"}));
  EXPECT_EQ(test::Read_File(out / "m.stl"), "earlier model");
  EXPECT_EQ(test::Read_File(out / "p.png"), "earlier preview");
}

// A label map of two blocks side by side, one red and one green by its
// table: the one package of both carries a thumbnail, and the preview
// shows each structure in its colour.
TEST(Preview, ASegmentationsStructuresAppearInTheirColours) {
  TempDir dir;
  const int64_t dims[8] = {3, 16, 10, 10, 1, 1, 1, 1};
  // The last argument asks for zero-filled data, so voxels outside the blocks keep label 0.
  nifti_image* image = nifti_make_new_nim(dims, NIFTI_TYPE_UINT8, 1);
  auto* v = static_cast<uint8_t*>(image->data);
  for (int z = 2; z < 8; ++z) {
    for (int y = 2; y < 8; ++y) {
      // x runs fastest, then y, then z: voxel (8, 2, 2) is at 8 + 16 * (2 + 10 * 2) = 360 and gets
      // label 2. Each block is 6 x 6 x 6 voxels, and they meet between x = 7 and x = 8.
      for (int x = 2; x < 14; ++x) v[size_t(x) + 16 * (size_t(y) + 10 * size_t(z))] = x < 8 ? 1 : 2;
    }
  }
  image->sform_code = 1;
  for (int a = 0; a < 4; ++a) image->sto_xyz.m[a][a] = 1;
  const std::string map = dir / "map.nii.gz";
  nifti_set_filenames(image, map.c_str(), 0, 1);
  nifti_image_write(image);
  nifti_image_free(image);
  // The stream is a temporary, so the table is flushed and closed before the conversion opens it.
  std::ofstream(dir / "table.txt") << "1 red 230 20 20\n2 green 20 230 20\n";

  const std::string table = dir / "table.txt", preview = dir / "p.png";
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.label_table = table.c_str();
  options.preview = preview.c_str();
  options.preview_views = "anterior";
  options.preview_size = 64;
  orvex_report report;
  orvex_report_init(&report);
  ASSERT_EQ(orvex_convert(map.c_str(), (dir / "both.3mf").c_str(), &options, &report), ORVEX_OK)
      << report.message;
  orvex_report_free(&report);
  EXPECT_EQ(Png_Size(Thumbnail_Of(dir / "both.3mf")), (std::array<uint32_t, 2>{256, 256}));

  vtkNew<vtkPNGReader> reader;
  reader->SetFileName(preview.c_str());
  reader->Update();
  vtkImageData* picture = reader->GetOutput();
  ASSERT_EQ(picture->GetDimensions()[0], 64);
  const auto* rgb = static_cast<const uint8_t*>(picture->GetScalarPointer());
  int red = 0, green = 0;
  for (vtkIdType i = 0; i < picture->GetNumberOfPoints(); ++i, rgb += 3) {
    // Comparing channels rather than exact values allows for shading: 230 20 20 at half brightness
    // is 115 10 10 and still counts, while greys count for neither. No pixel can count as both.
    red += rgb[0] > rgb[1] + 60 && rgb[0] > rgb[2] + 60;
    green += rgb[1] > rgb[0] + 60 && rgb[1] > rgb[2] + 60;
  }
  EXPECT_GT(red, 100);
  EXPECT_GT(green, 100);
}

}  // namespace
}  // namespace orvex
