// Small phantom series for tests that need real slices: quick to write and
// quick to model.
#ifndef ORVEX_TESTS_PHANTOM_FOLDER_H
#define ORVEX_TESTS_PHANTOM_FOLDER_H

#include <gtest/gtest.h>

#include <string>

#include "call.h"
#include "phantom/phantom.h"
#include "support.h"

namespace orvex::test {

inline phantom::Options Small_Series(const std::string& prefix = "slice",
                                     int slices = 8, int columns = 32,
                                     int series_number = 1) {
  phantom::Options options;
  options.columns = columns;
  options.rows = columns;
  options.slices = slices;
  options.pixel_spacing = 256.0 / columns;  // the phantom's width, any grid
  options.prefix = prefix;
  options.series_number = series_number;
  return options;
}

inline void Write_Series(const phantom::Options& options,
                         const std::string& folder) {
  std::string error;
  ASSERT_TRUE(phantom::Write_Phantom(options, folder, &error)) << error;
}

// True when `lines` holds `line`.
inline bool Has_Line(const std::vector<std::string>& lines,
                     const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace orvex::test

#endif  // ORVEX_TESTS_PHANTOM_FOLDER_H
