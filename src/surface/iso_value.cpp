/*
 * Turns four statistics of an image into an iso-value by trying hand-tuned rows from top to
 * bottom. The compression flag picks one of two constant tables, each row tests minimum, maximum,
 * mean and deviation through its conditions, and the first row that passes all four is returned,
 * or the table's fallback if none does. Nothing here is modified at run time, so the result
 * depends on the arguments alone, and on the order of the rows.
 */
#include "surface/iso_value.h"

#include <iterator>
#include <string>

namespace orvex {

namespace {

// Hand-tuned on real series. Order matters: rows overlap and the first match
// wins. Columns: label, min, avg, sd, max, iso-value.
constexpr IsoRow kCompressionRows[] = {
    {"Compression select 1st case", Range(-1899, -1501), Open(-500, -200), Below(1200),   Any(), 3000},
    {"Compression select 2nd case", Range(-1199, -901),  Open(-500, -200), AtLeast(700),  Any(), 3500},
};

// Rows are tried as listed, not by the number in the label: the 23th case stands third. Minimum
// -1300, mean -200, deviation 600 and maximum 3000 fit both it and the 3rd case, and its place
// makes the result 2300 instead of 1800. Likewise -1000, -500, 550 and 4000 fit the 6th and 8th
// cases, and the 6th gives 1500. Moving or widening a row can therefore change the result for
// images that a later row used to take.
constexpr IsoRow kNormalRows[] = {
    {"select 1st case",  Range(-1999, -1500),  Open(-450, -50),          AtLeastBelow(650, 950),   Any(),        2500},
    {"select 2nd case",  Range(-7499, -4901),  Open(-450, -280),         Open(600, 700),           Any(),        1500},
    {"select 23th case", Range(-1499, -1200),  Open(-270, -50),          AtLeastBelow(550, 720),   Any(),        2300},
    // Cut out the minima that later rows test for equality.
    {"select 3rd case",  Range(-2099, -951).Except(-2047, -1103, -1024, -1000),
                                               Open(-600, -100),         AtLeastBelow(500, 700),   Not(7000),    1800},
    {"select 4th case",  Is(-1000),            Open(-600, -400),         AtLeastBelow(520, 800),   Above(5500),  1300},
    {"select 5th case",  Is(-1103),            AtLeastBelow(-500, -350), Open(600, 700),           Any(),        1900},
    {"select 6th case",  Range(-1200, -951),   Open(-550, -400),         Open(450, 650),           Not(3000),    1500},
    {"select 7th case",  Range(-1449, -1301),  Open(-350, -220),         Open(800, 900),           Any(),        2300},
    {"select 8th case",  Is(-1000),            Open(-550, -450),         Open(500, 600),           Below(5100),  2000},
    {"select 9th case",  Is(0),                Open(450, 550),           Open(350, 520),           Any(),        2300},
    {"select 10th case", Is(-1000),            Open(-600, -500),         Open(350, 500),           Any(),        1000},
    {"select 11th case", Below(-15000),        Open(-400, -250),         Open(600, 700),           Any(),        2000},
    {"select 12th case", Is(-2047),            Open(-300, -150),         Open(610, 750),           Any(),        1900},
    {"select 13th case", Below(-12000),        Open(-800, -700),         Open(900, 1100),          Any(),        2000},
    {"select 14th case", Range(-1499, -1301),  Open(-600, -200),         Open(500, 750),           Is(7000),     1250},
    {"select 15th case", Is(-1024),            Open(-600, -150),         AtLeastBelow(500, 700),   Not(7000),    1400},
    {"select 16th case", Below(-21000),        Open(-800, -650),         AtLeastBelow(1300, 1500), Above(30000), 3800},
    {"select 17th case", Is(-1000),            Open(-200, 400),          AtLeastBelow(800, 1000),  Above(20000), 2500},
    {"select 18th case", Range(-1299, -1001),  Open(-400, -200),         Open(750, 1000),          Any(),        2000},
    {"select 19th case", Range(-1499, -1001),  Open(-100, 100),          Open(850, 1100),          Any(),        2600},
    {"select 20th case", Range(-1299, -901),   AtLeastBelow(-260, 100),  Open(650, 850),           Any(),        2700},
    {"select 21th case", Range(-10499, -8501), Open(-400, 0),            Open(500, 850),           Any(),        2200},
    {"select 22th case", Range(-1499, -951),   Open(-400, 0),            Open(700, 900),           Any(),        2600},
    {"select 24th case", Range(-4499, -3501),  Open(-850, -600),         AtLeastBelow(1000, 1500), Any(),        3500},
    {"select 25th case", Range(-1599, -1101),  Open(-350, -50),          AtLeastBelow(800, 1200),  Any(),        2600},
    {"select 26th case", Is(-1000),            Open(-450, -300),         AtLeastBelow(550, 750),   Any(),        2000},
    {"select 27th case", Is(-1024),            AtLeastBelow(-150, 0),    AtLeastBelow(500, 700),   Not(7000),    1800},
    {"select 28th case", Range(-1599, -1201),  AtLeastBelow(-550, -350), AtLeastBelow(350, 600),   Any(),        1000},
    {"select 29th case", Range(-2199, -1701),  AtLeastBelow(-600, -300), AtLeastBelow(600, 800),   Any(),        2700},
    {"select 30th case", Range(-7999, -5501),  AtLeastBelow(-650, -350), AtLeastBelow(550, 800),   Any(),        1400},
    {"select 31th case", Range(-1299, -901),   AtLeastBelow(-300, -220), Open(600, 800),           Any(),        2000},
    {"select 32th case", Range(-1199, -801),   AtLeastBelow(-750, -500), Open(500, 700),           Any(),        2000},
    {"select 33th case", Range(-9999, -7501),  AtLeastBelow(-600, -350), Open(600, 900),           Any(),        1400},
};

// The row count comes from the array itself, so an added row is picked up without another edit.
constexpr IsoTable kCompressionTable{
    kCompressionRows, std::size(kCompressionRows),
    {"Compression any select", Any(), Any(), Any(), Any(), 3000}};

// The fallback stands outside the row array, so rows appended to the array still come before it.
constexpr IsoTable kNormalTable{
    kNormalRows, std::size(kNormalRows),
    {"select any case", Any(), Any(), Any(), Any(), 1300}};

// Each bound is spelled as the comparison that must hold, so a NaN, for which
// every comparison is false, fails it.
template <typename T>
bool Holds_As(const Condition& c, T x) {
  // The bounds are int32_t, which a double holds exactly, so the cast does not shift a limit when
  // the mean or deviation is tested.
  const T low = static_cast<T>(c.low);
  const T high = static_cast<T>(c.high);
  // The edge kind decides whether a bound is read at all. Below(-15000) stores a low of 0 with no
  // low edge; comparing against that 0 would reject every value the condition is meant to accept.
  if (c.low_edge == Edge::kStrict && !(x > low)) return false;
  if (c.low_edge == Edge::kInclusive && !(x >= low)) return false;
  if (c.high_edge == Edge::kStrict && !(x < high)) return false;
  if (c.high_edge == Edge::kInclusive && !(x <= high)) return false;
  // Only the first excluded_count entries count, as the rest of the array is zero filled.
  // Not(7000) holds {7000, 0, 0, 0} with a count of 1, so 7000 fails and 0 still passes.
  for (std::size_t i = 0; i < c.excluded_count; ++i) {
    if (x == static_cast<T>(c.excluded[i])) return false;
  }
  return true;
}

}  // namespace

bool Condition::Holds(int32_t x) const { return Holds_As(*this, x); }
bool Condition::Holds(double x) const { return Holds_As(*this, x); }

// The arguments come as min, max, avg, sd, while the table columns run min, avg, sd, max. Integers
// and doubles convert silently, so a swapped call would still compile.
bool IsoRow::Matches(int32_t min_value, int32_t max_value, double avg_value,
                     double sd_value) const {
  return min.Holds(min_value) && avg.Holds(avg_value) &&
         sd.Holds(sd_value) && max.Holds(max_value);
}

const IsoTable& Iso_Table(uint8_t compression_Dicom) {
  return compression_Dicom == 1 ? kCompressionTable : kNormalTable;
}

const IsoRow& Select_Iso_Row(int32_t min, int32_t max, double avg, double sd,
                             uint8_t compression_Dicom) {
  const IsoTable& table = Iso_Table(compression_Dicom);
  for (const IsoRow& row : table) {
    // Every row of both tables bounds the mean and the deviation, so a NaN in either matches no
    // row and ends at the fallback.
    if (row.Matches(min, max, avg, sd)) return row;
  }
  // Returned without testing its conditions, so the caller gets a row for any input. The reference
  // points into a constant table and stays valid for the whole run.
  return table.fallback;
}

}  // namespace orvex
