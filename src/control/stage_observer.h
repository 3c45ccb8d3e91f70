// Where one call's time goes: an optional observer told as each stage ends,
// for the benchmark. Nobody observes in normal use and the call is unchanged.
#ifndef ORVEX_CONTROL_STAGE_OBSERVER_H
#define ORVEX_CONTROL_STAGE_OBSERVER_H

namespace orvex {

// The stages in the order a call finishes them: the stage table's read
// (listing, load, statistics), extract, place (turns) and write, finer.
enum class Stage { kListing, kLoad, kStatistics, kExtraction, kTurns, kStlWrite };
inline constexpr int kStageCount = 6;

const char* Stage_Name(Stage stage);

// Called in the calling thread at the end of each stage; null stops it.
using Stage_Observer = void (*)(Stage stage);
void Set_Stage_Observer(Stage_Observer observer);

void Stage_Done(Stage stage);

}  // namespace orvex

#endif  // ORVEX_CONTROL_STAGE_OBSERVER_H
