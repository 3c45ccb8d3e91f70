// One series from several folders: the slices a conversion gathers by their
// Series Instance UID from further folders it is given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dicom_edit.h"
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
}

}  // namespace
}  // namespace orvex
