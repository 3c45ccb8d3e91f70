// A conversion's progress: each stage of the stage table timed into the
// report, and the caller's progress callback told a fraction that only
// grows, with a request to stop remembered.
#ifndef ORVEX_CONTROL_STAGE_PROGRESS_H
#define ORVEX_CONTROL_STAGE_PROGRESS_H

#include <chrono>
#include <string>

#include <vtkCallbackCommand.h>
#include <vtkNew.h>

#include "orvex/convert.h"

class vtkAlgorithm;

namespace orvex {

class Stages {
 public:
  Stages(const orvex_convert_options& options, orvex_report& report)
      : options_(options), report_(report) {}

  // `stage` is an index of the stage table.
  void Begin(int stage);
  // `may_cancel` false once the stage's result is on disk: a request to
  // stop that comes later cannot take it back.
  void End(bool may_cancel = true);
  // Progress inside the current stage, 0 to 1. False once the caller asked
  // to stop.
  bool Within(double fraction);
  // Throws Conversion_Error (cancelled) once the caller asked to stop.
  void Check_Cancel() const;
  // Progress of work that spans the stages first..last, as a fraction of
  // all of it; false once the caller asked to stop.
  bool Across(int first, int last, double fraction);
  // A line for the caller's log callback.
  void Log(const std::string& line) const;

 private:
  const orvex_convert_options& options_;
  orvex_report& report_;
  int stage_ = 0;
  std::chrono::steady_clock::time_point start_;
  double reported_ = 0;
  bool cancelled_ = false;
};

// Forwards a toolkit algorithm's progress to the stage and aborts the
// algorithm when the caller asks to stop, while it lives.
class Progress_Relay {
 public:
  Progress_Relay(vtkAlgorithm* algorithm, Stages& stages);
  ~Progress_Relay();
  Progress_Relay(const Progress_Relay&) = delete;
  Progress_Relay& operator=(const Progress_Relay&) = delete;

 private:
  static void Tell(vtkObject*, unsigned long, void* client, void* data);

  vtkAlgorithm* algorithm_;
  Stages& stages_;
  vtkNew<vtkCallbackCommand> command_;
  unsigned long tag_ = 0;
};

}  // namespace orvex

#endif  // ORVEX_CONTROL_STAGE_PROGRESS_H
