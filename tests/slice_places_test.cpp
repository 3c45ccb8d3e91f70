// What each place of a series holds: copies of a slice are one slice, two
// different images at one place are told apart by an attribute or refused,
// and a series that is no volume is listed and refused as what it is.
#include <gtest/gtest.h>

#include <gdcmAttribute.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dicom_edit.h"
#include "listing.h"
#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"
#include "transcode.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Read_File;
using test::TempDir;

struct Converted {
  orvex_status status;
  orvex_report report;
  std::vector<std::string> notices;
};

void Keep_Notice(const char* line, void* data) {
  static_cast<std::vector<std::string>*>(data)->push_back(line);
}

Converted Convert(const std::string& folder, const std::string& output,
                  const std::string& series = "") {
  Converted c;
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = ORVEX_EXTRACT_ISO;
  options.iso = 300;
  options.series = series.c_str();
  options.log = &Keep_Notice;
  options.log_data = &c.notices;
  orvex_report_init(&c.report);
  c.status = orvex_convert(folder.c_str(), output.c_str(), &options, &c.report);
  return c;
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A slice copied under other names, once as it is and once compressed, is
// one slice: listed once, with even spacing, set aside with one notice and
// a note, and the model is the one without the copies, in the conversion
// and in the first form (whose console and log gain one line).
TEST(SlicePlaces, CopiesOfASliceAreOneSlice) {
  TempDir dir;
  const phantom::Options options = test::Small_Series("slice", 8, 32);
  test::Write_Series(options, dir / "plain");
  fs::copy(dir / "plain", dir / "copied");
  fs::copy_file(dir / "plain/slice0003.dcm", dir / "copied/copy-of-3.dcm");
  std::string error;
  ASSERT_TRUE(test::Transcode_Series(dir / "plain", dir / "j2k",
                                     gdcm::TransferSyntax::JPEG2000Lossless,
                                     &error))
      << error;
  fs::copy_file(dir / "j2k/slice0005.dcm", dir / "copied/z-copy-of-5.dcm");

  const std::vector<orvex_series> list = test::List_Series(dir / "copied");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].slices, 8);
  EXPECT_FALSE(list[0].uneven_spacing);
  EXPECT_TRUE(list[0].volume);
  EXPECT_STREQ(list[0].notes, "2 duplicate slices set aside");

  const Converted plain = Convert(dir / "plain", dir / "plain.stl");
  const Converted copied = Convert(dir / "copied", dir / "copied.stl");
  ASSERT_EQ(copied.status, ORVEX_OK) << copied.report.message;
  EXPECT_EQ(Read_File(dir / "copied.stl"), Read_File(dir / "plain.stl"));
  EXPECT_EQ(copied.report.slices, 8);
  EXPECT_STREQ(copied.report.notes, "2 duplicate slices set aside");
  ASSERT_EQ(copied.notices.size(), 1u);
  EXPECT_EQ(copied.notices[0].rfind("Duplicate slices set aside: 2", 0), 0u);
  EXPECT_TRUE(plain.notices.empty());

  fs::create_directory(dir / "out-plain");
  fs::create_directory(dir / "out-copied");
  const test::Outcome alone = test::Call_Orvex(dir / "plain", dir / "out-plain",
                                               "m", false, 300);
  const test::Outcome call = test::Call_Orvex(dir / "copied", dir / "out-copied",
                                              "m", false, 300);
  ASSERT_TRUE(call.result);
  EXPECT_EQ(call.model, alone.model);
  EXPECT_EQ(call.errors, "");  // no skip notice for a copy
  const std::string line = "Duplicate slices set aside: 2";
  for (auto [with, without] : {std::pair{call.console, alone.console},
                               std::pair{call.log, alone.log}}) {
    const auto at = std::find(with.begin(), with.end(), line);
    ASSERT_NE(at, with.end());
    with.erase(at);
    EXPECT_EQ(with, without);
  }
}

// A series and, at each of its places, a different image of another scan
// under the same UID. `a` and `b` are each half's Acquisition Number.
std::string Two_Images_At_Each_Place(const TempDir& dir, const char* a,
                                     const char* b) {
  const std::string folder = dir / "two";
  test::Write_Series(test::Small_Series("a", 8, 32), folder);
  phantom::Options other = test::Small_Series("b", 8, 32);
  other.seed = 2;
  test::Write_Series(other, dir / "other");
  const std::string uid = test::List_Series(folder)[0].uid;
  for (const auto& file : fs::directory_iterator(folder)) {
    test::Edit_Dicom(file.path(), [&](gdcm::DataSet& ds) {
      test::Set_Text(ds, 0x0020, 0x0012, gdcm::VR::IS, a);
    });
  }
  for (const auto& file : fs::directory_iterator(dir / "other")) {
    test::Edit_Dicom(file.path(), [&](gdcm::DataSet& ds) {
      test::Set_Text(ds, 0x0020, 0x0012, gdcm::VR::IS, b);
      test::Set_Text(ds, 0x0020, 0x000E, gdcm::VR::UI, uid);
    });
    fs::copy_file(file.path(), folder + "/" + file.path().filename().string());
  }
  return folder;
}

// Acquisition numbers that differ tell the two scans apart: two series,
// each picked by UID:acquisition=N and modelled alone; the UID alone names
// both and is refused with the list.
TEST(SlicePlaces, AnAttributeSeparatesTwoImagesAtEachPlace) {
  TempDir dir;
  const std::string folder = Two_Images_At_Each_Place(dir, "1", "2");
  ASSERT_EQ(Convert(dir / "other", dir / "other.stl").status, ORVEX_OK);
  const std::vector<orvex_series> list = test::List_Series(folder);
  ASSERT_EQ(list.size(), 2u);
  const std::string uid = list[0].uid;
  EXPECT_EQ(list[0].selector, uid + ":acquisition=1");
  EXPECT_EQ(list[1].selector, uid + ":acquisition=2");
  for (const orvex_series& part : list) {
    EXPECT_EQ(part.slices, 8);
    EXPECT_TRUE(part.volume);
    EXPECT_FALSE(part.uneven_spacing);
  }
  EXPECT_TRUE(list[0].is_default);

  const Converted second = Convert(folder, dir / "second.stl", list[1].selector);
  ASSERT_EQ(second.status, ORVEX_OK) << second.report.message;
  EXPECT_EQ(Read_File(dir / "second.stl"), Read_File(dir / "other.stl"));
  const Converted both = Convert(folder, dir / "both.stl", uid);
  EXPECT_EQ(both.status, ORVEX_ERROR_ARGUMENT);
  EXPECT_TRUE(Holds(both.report.message, list[1].selector)) << both.report.message;
  EXPECT_FALSE(fs::exists(dir / "both.stl"));
}

// Nothing tells them apart: one series, no volume, refused with the place
// named; the first form writes no model and says why.
TEST(SlicePlaces, TwoImagesAtOnePlaceThatNothingSeparatesAreRefused) {
  TempDir dir;
  const std::string folder = Two_Images_At_Each_Place(dir, "1", "1");
  const std::vector<orvex_series> list = test::List_Series(folder);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].volume);
  const phantom::Point first = phantom::Voxel_Position(test::Small_Series("a", 8, 32),
                                                       0, 0, 0);
  char place[96];
  std::snprintf(place, sizeof place, "at one position (%g, %g, %g) mm", first[0],
                first[1], first[2]);
  EXPECT_TRUE(Holds(list[0].notes, place)) << list[0].notes << " / " << place;

  const Converted c = Convert(folder, dir / "m.stl");
  EXPECT_EQ(c.status, ORVEX_ERROR_NOT_VOLUME);
  EXPECT_TRUE(Holds(c.report.message, place)) << c.report.message;
  EXPECT_FALSE(fs::exists(dir / "m.stl"));

  fs::create_directory(dir / "out");
  const test::Outcome call = test::Call_Orvex(folder, dir / "out", "m", false, 300);
  EXPECT_FALSE(call.result);
  EXPECT_EQ(call.model, "");
  EXPECT_TRUE(std::any_of(call.console.begin(), call.console.end(),
                          [](const std::string& line) {
                            return line.rfind("Different images at one position (", 0) == 0;
                          }));
}

// Makes the slice file at `path` a colour image (8-bit RGB, as a summary
// page is) without rescale.
void Make_Colour(const std::string& path) {
  test::Edit_Dicom(path, [](gdcm::DataSet& ds) {
    const gdcm::Attribute<0x0028, 0x0002> samples{3};
    const gdcm::Attribute<0x0028, 0x0006> planar{0};
    const gdcm::Attribute<0x0028, 0x0100> allocated{8};
    const gdcm::Attribute<0x0028, 0x0101> stored{8};
    const gdcm::Attribute<0x0028, 0x0102> high{7};
    const gdcm::Attribute<0x0028, 0x0103> sign{0};
    for (const gdcm::DataElement& e :
         {samples.GetAsDataElement(), planar.GetAsDataElement(),
          allocated.GetAsDataElement(), stored.GetAsDataElement(),
          high.GetAsDataElement(), sign.GetAsDataElement()}) {
      ds.Replace(e);
    }
    test::Set_Text(ds, 0x0028, 0x0004, gdcm::VR::CS, "RGB");
    test::Remove(ds, 0x0028, 0x1052);
    test::Remove(ds, 0x0028, 0x1053);
    std::string pixels(32 * 32 * 3, '\x7f');
    gdcm::DataElement data(gdcm::Tag(0x7FE0, 0x0010));
    data.SetVR(gdcm::VR::OB);
    data.SetByteValue(pixels.data(), static_cast<uint32_t>(pixels.size()));
    ds.Replace(data);
  });
}

// Series that are no volume, each listed with its reason and refused for
// it, never as a damaged series.
TEST(SlicePlaces, SeriesThatAreNoVolumeAreListedAndRefusedForTheirReason) {
  struct Case {
    const char* what;
    void (*spoil)(const TempDir& dir, const std::string& folder);
    orvex_status status;
    const char* says;
    bool hounsfield;  // every file a CT image rescaled to HU
  };
  const Case cases[] = {
      {"images of two sizes",
       [](const TempDir& dir, const std::string& folder) {
         test::Write_Series(test::Small_Series("small", 3, 24), dir / "small");
         const std::string uid = test::List_Series(folder)[0].uid;
         for (const auto& file : fs::directory_iterator(dir / "small")) {
           test::Edit_Dicom(file.path(), [&](gdcm::DataSet& ds) {
             test::Set_Text(ds, 0x0020, 0x000E, gdcm::VR::UI, uid);
           });
           fs::copy_file(file.path(), folder + "/" + file.path().filename().string());
         }
       },
       ORVEX_ERROR_NOT_VOLUME, "images of 2 sizes (32x32, 24x24)", true},
      {"a colour image",
       [](const TempDir&, const std::string& folder) {
         Make_Colour(folder + "/slice0007.dcm");
       },
       ORVEX_ERROR_NOT_VOLUME, "colour images (1 of 8 files)", false},
      {"files without rescale",
       [](const TempDir&, const std::string& folder) {
         for (const char* name : {"/slice0002.dcm", "/slice0004.dcm"}) {
           test::Edit_Dicom(folder + name, [](gdcm::DataSet& ds) {
             test::Remove(ds, 0x0028, 0x1052);
             test::Remove(ds, 0x0028, 0x1053);
           });
         }
       },
       ORVEX_ERROR_NOT_VOLUME, "2 of 8 files without rescale", false},
      {"one position, four acquisitions",
       [](const TempDir& dir, const std::string& folder) {
         const std::string uid = test::List_Series(folder)[0].uid;
         for (const auto& file : fs::directory_iterator(folder)) {
           if (file.path().filename() != "slice0003.dcm") fs::remove(file.path());
         }
         for (int seed = 1; seed <= 4; ++seed) {
           std::string file = folder + "/slice0003.dcm";
           if (seed > 1) {
             phantom::Options other = test::Small_Series("slice", 8, 32);
             other.seed = static_cast<std::uint64_t>(seed);
             const std::string scan = dir / ("seed" + std::to_string(seed));
             test::Write_Series(other, scan);
             file = folder + "/acquisition" + std::to_string(seed) + ".dcm";
             fs::copy_file(scan + "/slice0003.dcm", file);
           }
           test::Edit_Dicom(file, [&](gdcm::DataSet& ds) {
             test::Set_Text(ds, 0x0020, 0x000E, gdcm::VR::UI, uid);
             test::Set_Text(ds, 0x0020, 0x0012, gdcm::VR::IS, std::to_string(seed));
           });
         }
       },
       ORVEX_ERROR_NOT_VOLUME, "mm, one per acquisition number", true},
      {"every file at one position",
       [](const TempDir&, const std::string& folder) {
         for (const auto& file : fs::directory_iterator(folder)) {
           if (file.path().filename() != "slice0003.dcm") fs::remove(file.path());
         }
         for (const char* name : {"/copy1.dcm", "/copy2.dcm", "/copy3.dcm"}) {
           fs::copy_file(folder + "/slice0003.dcm", folder + name);
         }
       },
       ORVEX_ERROR_EMPTY, "1 slice: not a volume; 3 duplicate slices set aside",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir / "series";
    test::Write_Series(test::Small_Series("slice", 8, 32), folder);
    c.spoil(dir, folder);
    const std::vector<orvex_series> list = test::List_Series(folder);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].volume);
    EXPECT_TRUE(Holds(list[0].notes, c.says)) << list[0].notes;
    EXPECT_EQ(list[0].hounsfield != 0, c.hounsfield);
    const Converted converted = Convert(folder, dir / "m.stl");
    EXPECT_EQ(converted.status, c.status) << converted.report.message;
    EXPECT_FALSE(Holds(converted.report.message, "damaged")) << converted.report.message;
    if (c.status == ORVEX_ERROR_NOT_VOLUME) {
      EXPECT_TRUE(Holds(converted.report.message, c.says)) << converted.report.message;
    }
    EXPECT_FALSE(fs::exists(dir / "m.stl"));
  }
}

// The real abdomen series, whose files all carry one SOP Instance UID, is
// twenty slices at twenty places: listed and converted whole.
TEST(SlicePlaces, RealSeriesSharingOneInstanceUidStaysWhole) {
  const std::string folder = std::string(ORVEX_SHARED_DATA) + "/ct-abdomen-j2k-20";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no real data at " << folder;
  const std::vector<orvex_series> list = test::List_Series(folder);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].slices, 20);
  EXPECT_TRUE(list[0].volume);
  EXPECT_STREQ(list[0].notes, "");
  TempDir out;
  const Converted c = Convert(folder, out / "m.stl");
  ASSERT_EQ(c.status, ORVEX_OK) << c.report.message;
  EXPECT_EQ(c.report.slices, 20);
  EXPECT_STREQ(c.report.notes, "");
}

}  // namespace
}  // namespace orvex
