// The stages of a conversion, in the order they run: the name the report,
// the progress callback and the C interface give each, and its share of a
// typical run, from which the progress fraction grows. Every layer reads
// this one table; a stage added later is a row here (and a name in the C
// interface's count).
#ifndef ORVEX_PLATFORM_STAGE_TABLE_H
#define ORVEX_PLATFORM_STAGE_TABLE_H

#include <array>

namespace orvex {

// The stages by their index in the table and in the report's seconds.
namespace step {
enum : int { kRead, kExtract, kPlace, kIslands, kSmooth, kDecimate, kMeasure, kWrite, kCount };
}

struct Stage_Row {
  const char* name;
  double share;  // of the whole run's progress; the shares add up to one
};

// The mesh clean-up's stages (islands to measure) run inside it, one after
// another; it reports its progress in their shares' proportions, so that a
// fraction of its work lands in the stage that is running.
inline constexpr Stage_Row kStageTable[step::kCount] = {
    {"read", 0.40},   {"extract", 0.20},  {"place", 0.03},    {"islands", 0.032},
    {"smooth", 0.064}, {"decimate", 0.16}, {"measure", 0.064}, {"write", 0.05}};

inline constexpr int kFirstCleanStage = step::kIslands;
inline constexpr int kCleanStageCount = step::kMeasure - step::kIslands + 1;

// The names alone, in order.
constexpr std::array<const char*, step::kCount> Stage_Names() {
  std::array<const char*, step::kCount> names{};
  for (int s = 0; s < step::kCount; ++s) names[s] = kStageTable[s].name;
  return names;
}

// The shares of the stages first..last, added.
constexpr double Stage_Shares(int first, int last) {
  double sum = 0;
  for (int s = first; s <= last; ++s) sum += kStageTable[s].share;
  return sum;
}

static_assert(Stage_Shares(0, step::kCount - 1) > 1 - 1e-12 &&
                  Stage_Shares(0, step::kCount - 1) < 1 + 1e-12,
              "the progress of a whole run is one");

}  // namespace orvex

#endif  // ORVEX_PLATFORM_STAGE_TABLE_H
