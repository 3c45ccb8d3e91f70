#include <map>

#include "intake/intake.h"

namespace orvex {

std::vector<bool> Largest_Series(const std::vector<std::string>& series_uids) {
  struct Series {
    size_t files = 0;
    size_t first = 0;  // position of its first file in the list
  };
  std::map<std::string, Series> by_uid;
  for (size_t i = 0; i < series_uids.size(); ++i) {
    auto [entry, added] = by_uid.try_emplace(series_uids[i]);
    if (added) entry->second.first = i;
    ++entry->second.files;
  }
  const std::string* chosen = nullptr;
  Series best;
  for (const auto& [uid, series] : by_uid) {
    if (chosen == nullptr || series.files > best.files ||
        (series.files == best.files && series.first < best.first)) {
      chosen = &uid;
      best = series;
    }
  }
  std::vector<bool> keep(series_uids.size(), true);
  for (size_t i = 0; i < series_uids.size(); ++i) {
    keep[i] = series_uids[i] == *chosen;
  }
  return keep;
}

}  // namespace orvex
