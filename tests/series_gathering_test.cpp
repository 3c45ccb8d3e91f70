// One series from several folders: the slices a conversion gathers by their
// Series Instance UID from further folders it is given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dicom_edit.h"
#include "listing.h"
#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Read_File;
using test::TempDir;

orvex_status Convert(const std::string& folder, const std::string& output,
                     const std::vector<std::string>& more,
                     orvex_report* report) {
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = ORVEX_EXTRACT_ISO;
  options.iso = 300;
  std::vector<const char*> texts;
  for (const std::string& folder : more) texts.push_back(folder.c_str());
  options.more_folders = texts.data();
  options.more_folder_count = texts.size();
  orvex_report_init(report);
  return orvex_convert(folder.c_str(), output.c_str(), &options, report);
}

int Run_Tool(const std::string& arguments) {
  const int raw = std::system((std::string(ORVEX_TOOL) + " " + arguments +
                               " >/dev/null 2>&1").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A series whose slices lie in two folders, every other slice in each (so
// that each folder alone is a series with gaps, and a folder read alone gives
// another model), converts to the model of the whole series: through the C
// interface, with one folder named twice, and with the tool's --also.
TEST(Gathering, SeriesSplitOverTwoFoldersGivesTheWholeSeriesModel) {
  TempDir dir;
  const phantom::Options options = test::Small_Series("slice", 12, 32);
  test::Write_Series(options, dir / "whole");
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  for (int k = 0; k < options.slices; ++k) {
    const std::string name = phantom::File_Name(options, k);
    fs::copy_file(dir / ("whole/" + name), dir / ((k % 2 ? "b/" : "a/") + name));
  }
  orvex_report report;
  ASSERT_EQ(Convert(dir / "whole", dir / "whole.stl", {}, &report), ORVEX_OK);
  const std::string whole = Read_File(dir / "whole.stl");
  ASSERT_EQ(Convert(dir / "a", dir / "half.stl", {}, &report), ORVEX_OK);
  EXPECT_EQ(report.slices, 6);
  EXPECT_NE(Read_File(dir / "half.stl"), whole);

  const std::vector<std::vector<std::string>> gatherings = {
      {dir / "b"}, {dir / "b", dir / "a", dir.path() + "/./b"}};
  for (const std::vector<std::string>& more : gatherings) {
    ASSERT_EQ(Convert(dir / "a", dir / "gathered.stl", more, &report), ORVEX_OK)
        << report.message;
    EXPECT_EQ(report.slices, 12);
    EXPECT_EQ(Read_File(dir / "gathered.stl"), whole) << more.size();
  }
  ASSERT_EQ(Run_Tool("convert " + (dir / "a") + " " + (dir / "tool.stl") +
                     " --iso 300 --also " + (dir / "b")),
            0);
  EXPECT_EQ(Read_File(dir / "tool.stl"), whole);

  // The same UID in another study is not gathered: the line says where.
  fs::copy(dir / "b", dir / "c");
  for (const auto& file : fs::directory_iterator(dir / "c")) {
    test::Edit_Dicom(file.path(), [](gdcm::DataSet& ds) {
      test::Set_Text(ds, 0x0020, 0x000D, gdcm::VR::UI, "1.2.826.0.1.3680043.2.1");
    });
  }
  EXPECT_EQ(Convert(dir / "a", dir / "mixed.stl", {dir / "c"}, &report),
            ORVEX_ERROR_INPUT);
  const std::string message = report.message;
  EXPECT_NE(message.find("different studies"), std::string::npos) << message;
  EXPECT_NE(message.find(dir / "c"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dir / "mixed.stl"));
  EXPECT_EQ(Convert(dir / "a", dir / "none.stl", {dir / "missing"}, &report),
            ORVEX_ERROR_INPUT);
  // A file read instead of a folder (a segmentation) has no series to add to.
  const std::string labels =
      std::string(ORVEX_SHARED_DATA) + "/ct-abdomen-j2k-20-labels.nii.gz";
  if (fs::is_regular_file(labels)) {
    EXPECT_EQ(Convert(labels, dir / "none.stl", {dir / "b"}, &report),
              ORVEX_ERROR_ARGUMENT);
    EXPECT_FALSE(fs::exists(dir / "none.stl"));
  }
}

// A phantom series as a CD holds it: files named IM0000... without an
// extension, with a patient ID (which a DICOMDIR's records need).
void Write_Cd_Series(const phantom::Options& options, const std::string& folder) {
  test::Write_Series(options, folder);
  for (int k = 0; k < options.slices; ++k) {
    const std::string from = folder + "/" + phantom::File_Name(options, k);
    const std::string to = from.substr(0, from.size() - 4);
    fs::rename(from, to);
    test::Edit_Dicom(to, [](gdcm::DataSet& ds) {
      test::Set_Text(ds, 0x0010, 0x0020, gdcm::VR::LO, "P1");
    });
  }
}

// The root of a CD or an export holds its series in subfolders: listed from
// the root (a series split over two folders as one), each converted from it
// to the model of its own folder. The rule is the same with a DICOMDIR
// (written by GDCM's tool, when installed) and without one; the first form
// keeps its flat listing.
TEST(Gathering, ExportRootListsAndConvertsTheSeriesBelowIt) {
  TempDir dir;
  const std::string tree = dir / "cd/DICOM/ST1";
  Write_Cd_Series(test::Small_Series("IM", 6, 32, 3), tree + "/SE1");
  Write_Cd_Series(test::Small_Series("IM", 8, 32, 4), tree + "/SE2");
  const phantom::Options split = test::Small_Series("IM", 10, 32, 5);
  Write_Cd_Series(split, dir / "whole5");
  for (int k = 0; k < split.slices; ++k) {
    const std::string name = "IM" + phantom::File_Name(split, k).substr(2, 4);
    const std::string half = tree + (k < 5 ? "/SE5A" : "/SE5B");
    fs::create_directories(half);
    fs::copy_file(dir / ("whole5/" + name), half + "/" + name);
  }
  fs::create_directory(dir / "cd/.hidden");
  fs::copy(tree + "/SE1", dir / "cd/.hidden/SE1");  // never entered

  struct Root {
    const char* what;
    std::string command;  // makes the root's DICOMDIR; empty: none
  };
  const Root roots[] = {
      {"no slice of its own", ""},
      {"a DICOMDIR", "cd " + (dir / "cd") + " && gdcmgendir -r -i . -o DICOMDIR"},
  };
  for (const Root& root : roots) {
    SCOPED_TRACE(root.what);
    if (!root.command.empty()) {
      if (std::system("command -v gdcmgendir >/dev/null") != 0) {
        GTEST_SKIP() << "gdcmgendir (libgdcm-tools) is not installed";
      }
      ASSERT_EQ(std::system((root.command + " >/dev/null 2>&1").c_str()), 0);
      ASSERT_TRUE(fs::is_regular_file(dir / "cd/DICOMDIR"));
    }
    const std::vector<orvex_series> list = test::List_Series(dir / "cd");
    ASSERT_EQ(list.size(), 3u);
    const int numbers[] = {3, 4, 5}, slices[] = {6, 8, 10};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(list[i].number, numbers[i]);
      EXPECT_EQ(list[i].slices, slices[i]);
      EXPECT_TRUE(list[i].from_subfolders);
    }
    EXPECT_FALSE(test::List_Series(tree + "/SE2")[0].from_subfolders);

    orvex_report report;
    orvex_report_init(&report);
    for (const auto& [series, alone] :
         {std::pair{"4", tree + "/SE2"}, std::pair{"5", dir / "whole5"}}) {
      orvex_convert_options options;
      orvex_convert_options_init(&options);
      options.series = series;
      ASSERT_EQ(orvex_convert(alone.c_str(), (dir / "alone.stl").c_str(),
                              &options, &report),
                ORVEX_OK)
          << report.message;
      ASSERT_EQ(orvex_convert((dir / "cd").c_str(), (dir / "root.stl").c_str(),
                              &options, &report),
                ORVEX_OK)
          << report.message;
      EXPECT_EQ(Read_File(dir / "root.stl"), Read_File(dir / "alone.stl")) << series;
    }
    EXPECT_FALSE(test::Call_Orvex(dir / "cd", dir / "first-form").result);
  }
}

}  // namespace
}  // namespace orvex
