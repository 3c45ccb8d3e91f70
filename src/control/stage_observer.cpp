/*
 * Holds one process-wide observer, which Stage_Done calls in the finishing thread.
 */
#include "control/stage_observer.h"

#include <atomic>

namespace orvex {
namespace {

std::atomic<Stage_Observer> observer_in_use{nullptr};

}  // namespace

const char* Stage_Name(Stage stage) {
  static const char* const names[kStageCount] = {
      "listing", "load", "statistics", "extraction", "turns", "STL write"};
  return names[static_cast<int>(stage)];
}

void Set_Stage_Observer(Stage_Observer observer) {
  observer_in_use.store(observer);
}

void Stage_Done(Stage stage) {
  // Read once, so a concurrent reset to null cannot fall between test and call.
  if (const Stage_Observer observer = observer_in_use.load()) observer(stage);
}

}  // namespace orvex
