// The series listing of the C interface as a vector, for tests.
#ifndef ORVEX_TESTS_LISTING_H
#define ORVEX_TESTS_LISTING_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/convert.h"

namespace orvex::test {

inline std::vector<orvex_series> List_Series(const std::string& folder) {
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

}  // namespace orvex::test

#endif  // ORVEX_TESTS_LISTING_H
