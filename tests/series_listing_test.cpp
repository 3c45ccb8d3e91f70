// The series listing of the C interface: what it says of a folder's series,
// from the headers alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "listing.h"
#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex {
namespace {

using test::TempDir;

// The tilt keeps its sign: the phantom's tilt turns the image plane about
// the row direction, which is the listing's convention.
TEST(Listing, GantryTiltKeepsItsSign) {
  for (const double tilt : {-18.5, 0.0, 7.25}) {
    SCOPED_TRACE(tilt);
    TempDir dir;
    phantom::Options options = test::Small_Series("slice", 6, 16);
    options.tilt_degrees = tilt;
    test::Write_Series(options, dir.path());
    const std::vector<orvex_series> list = test::List_Series(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NEAR(list[0].tilt_deg, tilt, 1e-6);
  }
}

std::string Last_Message() {
  std::string text(orvex_last_message(nullptr, 0) + 1, '\0');
  text.resize(orvex_last_message(text.data(), text.size()));
  return text;
}

// A folder of twelve series: the message that names a series it does not
// hold lists all twelve. The report's buffer ends in an ellipsis where it
// cuts the text; orvex_last_message and the tool give it whole.
TEST(Listing, MessagesListEverySeries) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) {
    const std::string prefix = "s" + std::to_string(100 + i);
    test::Write_Series(test::Small_Series(prefix, 2, 8, i + 1), dir / "all");
  }
  const std::vector<orvex_series> list = test::List_Series(dir / "all");
  ASSERT_EQ(list.size(), 12u);
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.series = "99";
  orvex_report report;
  orvex_report_init(&report);
  ASSERT_EQ(orvex_convert((dir / "all").c_str(), (dir / "m.stl").c_str(),
                          &options, &report),
            ORVEX_ERROR_ARGUMENT);
  const std::string cut = report.message;
  const std::string whole = Last_Message();
  ASSERT_GT(whole.size(), sizeof report.message);
  EXPECT_EQ(cut.size(), sizeof report.message - 1);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ(whole.substr(0, cut.size() - 3), cut.substr(0, cut.size() - 3));

  const std::string command = std::string(ORVEX_TOOL) + " convert " + (dir / "all") +
                              " " + (dir / "m.stl") + " --series 99 2>" +
                              (dir / "stderr");
  EXPECT_NE(std::system(command.c_str()), 0);
  const std::string told = test::Read_File(dir / "stderr");
  EXPECT_EQ(told, "orvex: " + whole + "\n");
  for (const orvex_series& series : list) {
    EXPECT_NE(whole.find(series.uid), std::string::npos) << series.uid;
  }

  // A call that succeeds leaves no message behind.
  char message[64];
  orvex_series* again = nullptr;
  size_t count = 0;
  ASSERT_EQ(orvex_list_series((dir / "all").c_str(), &again, &count, message,
                              sizeof message),
            ORVEX_OK);
  orvex_free_series(again);
  EXPECT_EQ(Last_Message(), "");
}

}  // namespace
}  // namespace orvex
