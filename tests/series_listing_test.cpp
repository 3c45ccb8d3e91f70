// The series listing of the C interface: what it says of a folder's series,
// from the headers alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex {
namespace {

using test::TempDir;

std::vector<orvex_series> List(const std::string& folder) {
  orvex_series* list = nullptr;
  size_t count = 0;
  char message[512];
  EXPECT_EQ(orvex_list_series(folder.c_str(), &list, &count, message,
                              sizeof message),
            ORVEX_OK)
      << message;
  std::vector<orvex_series> series(list, list + count);
  orvex_free_series(list);
  return series;
}

// The tilt keeps its sign: the phantom's tilt turns the image plane about
// the row direction, which is the listing's convention.
TEST(Listing, GantryTiltKeepsItsSign) {
  for (const double tilt : {-18.5, 0.0, 7.25}) {
    SCOPED_TRACE(tilt);
    TempDir dir;
    phantom::Options options = test::Small_Series("slice", 6, 16);
    options.tilt_degrees = tilt;
    test::Write_Series(options, dir.path());
    const std::vector<orvex_series> list = List(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NEAR(list[0].tilt_deg, tilt, 1e-6);
  }
}

}  // namespace
}  // namespace orvex
