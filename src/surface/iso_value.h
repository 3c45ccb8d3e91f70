// Iso-value choice: hand-tuned cases keyed on the image statistics.
#ifndef ORVEX_SURFACE_ISO_VALUE_H
#define ORVEX_SURFACE_ISO_VALUE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex {

enum class Edge : uint8_t { kNone, kStrict, kInclusive };

// A test on one statistic: each end absent, strict or inclusive, and up to
// four single values cut out. Every comparison is written so that a NaN fails
// any test that has a bound.
struct Condition {
  Edge low_edge = Edge::kNone;
  int32_t low = 0;
  Edge high_edge = Edge::kNone;
  int32_t high = 0;
  std::array<int32_t, 4> excluded{};
  std::size_t excluded_count = 0;

  template <typename... Values>
  constexpr Condition Except(Values... values) const {
    static_assert(sizeof...(Values) <= 4, "at most four excluded values");
    Condition copy = *this;
    copy.excluded = {values...};
    copy.excluded_count = sizeof...(Values);
    return copy;
  }

  // Minimum and maximum are compared as integers, mean and deviation as
  // doubles.
  bool Holds(int32_t x) const;
  bool Holds(double x) const;
};

// The shapes the tables use, named after how a cell reads.
constexpr Condition Any() { return {}; }
constexpr Condition Is(int32_t v) {  // x = v
  return {Edge::kInclusive, v, Edge::kInclusive, v};
}
constexpr Condition Not(int32_t v) { return Any().Except(v); }  // x != v
constexpr Condition Range(int32_t a, int32_t b) {  // a <= x <= b
  return {Edge::kInclusive, a, Edge::kInclusive, b};
}
constexpr Condition Open(int32_t a, int32_t b) {  // a < x < b
  return {Edge::kStrict, a, Edge::kStrict, b};
}
constexpr Condition AtLeastBelow(int32_t a, int32_t b) {  // a <= x < b
  return {Edge::kInclusive, a, Edge::kStrict, b};
}
constexpr Condition Above(int32_t v) {  // x > v
  return {Edge::kStrict, v, Edge::kNone, 0};
}
constexpr Condition AtLeast(int32_t v) {  // x >= v
  return {Edge::kInclusive, v, Edge::kNone, 0};
}
constexpr Condition Below(int32_t v) {  // x < v
  return {Edge::kNone, 0, Edge::kStrict, v};
}

// One hand-tuned case, its fields in the order of the table's columns.
struct IsoRow {
  const char* label;  // announced on the console and in the run log
  Condition min, avg, sd, max;
  int32_t iso_value;

  bool Matches(int32_t min_value, int32_t max_value, double avg_value,
               double sd_value) const;
};

// Rows in the order they are tried, and the row taken when none matches.
struct IsoTable {
  const IsoRow* rows;
  std::size_t row_count;
  IsoRow fallback;

  const IsoRow* begin() const { return rows; }
  const IsoRow* end() const { return rows + row_count; }
};

// The Compression table when compression_Dicom is 1, the Normal table for any
// other value.
const IsoTable& Iso_Table(uint8_t compression_Dicom);

// The first matching row of the table in force, else its fallback.
const IsoRow& Select_Iso_Row(int32_t min, int32_t max, double avg, double sd,
                             uint8_t compression_Dicom);

}  // namespace orvex

#endif  // ORVEX_SURFACE_ISO_VALUE_H
