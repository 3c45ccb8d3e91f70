#include <algorithm>

#include "intake/series_list.h"

namespace orvex {
namespace {

// What the folder holds, for a message naming a series that is not there:
// every series, by what picks it.
std::string Held_Series(const std::vector<Series_Summary>& list) {
  if (list.empty()) return "no readable series";
  std::string text = "its series are";
  for (const Series_Summary& series : list) {
    text += (&series == &list.front() ? " " : "; ");
    text += series.has_number ? std::to_string(series.number) : "(no number)";
    text += " " + (series.uid.empty() ? std::string("(no UID)") : series.selector) +
            " (" + std::to_string(series.slices) + " slices)";
  }
  return text;
}

}  // namespace

const Series_Summary* Default_Series(const std::vector<Series_Summary>& list) {
  const auto chosen = std::find_if(list.begin(), list.end(),
                                   [](const Series_Summary& s) { return s.is_default; });
  return chosen != list.end() ? &*chosen : nullptr;
}

const Series_Summary* Named_Series(const std::vector<Series_Summary>& list,
                                   const std::string& wanted,
                                   const std::string& folder, std::string* error) {
  for (const Series_Summary& series : list) {
    if (series.selector == wanted) return &series;
  }
  const std::size_t colon = wanted.find(':');
  const std::string base = wanted.substr(0, colon);
  const std::string part = colon == std::string::npos ? "" : wanted.substr(colon + 1);
  const auto number_is = [&](const Series_Summary& series) {
    return series.has_number &&
           series.first->series_number.find_first_not_of(' ') != std::string::npos &&
           std::to_string(series.number) == base;
  };
  std::vector<const Series_Summary*> named;
  bool by_uid = false;
  for (const Series_Summary& series : list) {
    if ((series.uid == base || number_is(series)) &&
        (part.empty() || series.sorted.part == part)) {
      named.push_back(&series);
      by_uid = by_uid || series.uid == base;
    }
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    *error = (by_uid ? "series " : "series number ") + wanted + " names " +
             std::to_string(named.size()) + " series in " + folder +
             ": choose one by what the listing gives to pick it; " + Held_Series(list);
  } else {
    *error = "no series " + wanted + " in " + folder + "; " + Held_Series(list);
  }
  return nullptr;
}

}  // namespace orvex
