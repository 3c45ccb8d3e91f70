/*
 * Turns progress inside a stage into one fraction of the whole conversion by adding the shares of
 * the stages before it, and times each stage into the report. A non-zero answer from the progress
 * callback sets a flag that stays set: Within returns it as false, Check_Cancel as an exception.
 * Progress_Relay passes a VTK algorithm's progress events to Within and asks the algorithm to
 * abort on false.
 */
#include "control/stage_progress.h"

#include <algorithm>

#include <vtkAlgorithm.h>

#include "control/conversion.h"
#include "platform/stage_table.h"

namespace orvex {

void Stages::Begin(int stage) {
  stage_ = stage;
  start_ = std::chrono::steady_clock::now();
  Within(0.0);
  Check_Cancel();
}

void Stages::End(bool may_cancel) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  // Added rather than set, so a stage run more than once keeps its total.
  report_.seconds[stage_] += took.count();
  Within(1.0);
  if (may_cancel) Check_Cancel();
}

bool Stages::Within(double fraction) {
  if (cancelled_ || options_.progress == nullptr) return !cancelled_;
  double done = Stage_Shares(0, stage_ - 1);
  done += kStageTable[stage_].share * std::clamp(fraction, 0.0, 1.0);
  // The shares add up to one; the last step may land a hair either side.
  if (stage_ == step::kCount - 1 && fraction >= 1.0) done = 1.0;
  // Holds the highest fraction so far, so a stage begun again cannot move the caller's progress
  // back.
  reported_ = std::max(reported_, std::min(done, 1.0));
  if (options_.progress(reported_, kStageTable[stage_].name, options_.progress_data) != 0) {
    cancelled_ = true;
  }
  return !cancelled_;
}

void Stages::Check_Cancel() const {
  if (cancelled_) throw Conversion_Error{ORVEX_ERROR_CANCELLED, "cancelled: no model written"};
}

bool Stages::Across(int first, int last, double fraction) {
  double at = Stage_Shares(first, last) * std::clamp(fraction, 0.0, 1.0);
  // With two stages of shares 0.2 and 0.6, a fraction of 0.5 gives 0.4: the first stage uses up
  // 0.2, and the other 0.2 is a third of the second.
  int stage = first;
  while (stage < last && at > kStageTable[stage].share) at -= kStageTable[stage++].share;
  stage_ = stage;
  return Within(at / kStageTable[stage].share);
}

void Stages::Log(const std::string& line) const {
  if (options_.log != nullptr) options_.log(line.c_str(), options_.log_data);
}

Progress_Relay::Progress_Relay(vtkAlgorithm* algorithm, Stages& stages)
    : algorithm_(algorithm), stages_(stages) {
  command_->SetClientData(this);
  command_->SetCallback(&Progress_Relay::Tell);
  tag_ = algorithm_->AddObserver(vtkCommand::ProgressEvent, command_);
}

// The callback holds a raw pointer to this object, so it must be removed here, and the algorithm
// must outlive the relay.
Progress_Relay::~Progress_Relay() { algorithm_->RemoveObserver(tag_); }

void Progress_Relay::Tell(vtkObject*, unsigned long, void* client, void* data) {
  auto* self = static_cast<Progress_Relay*>(client);
  const double fraction = data != nullptr ? *static_cast<double*>(data) : 0;
  if (!self->stages_.Within(fraction)) self->algorithm_->AbortExecuteOn();
}

}  // namespace orvex
