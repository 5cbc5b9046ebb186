#pragma once
// StartGate: what the core and a recorder thread share about one recording's start and end.
//
// The cancel flag and the moment the recording begins (the timeline origin) exclude each other:
// a start is either cancelled before its origin is taken, and then leaves nothing behind, or it
// has begun, and then a cancel is only a stop and the recording's files are kept whatever happens
// next. The gate also tells the core when the recorder thread has ended, so a shutdown can wait
// for it with a bound.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tesk::recorder {

class StartGate {
 public:
  // Core: cancels the start unless the recording has already begun. True when the start was
  // cancelled (now or earlier); false when the recording had begun, so the cancel is only a stop.
  bool cancel();
  // Recorder: true while the start is cancelled (only ever before the origin).
  [[nodiscard]] bool cancelled() const;
  // Recorder: takes the timeline origin unless the start was cancelled first. False when cancelled.
  [[nodiscard]] bool begin();
  [[nodiscard]] bool begun() const;

  // Recorder thread, as its very last step.
  void mark_ended();
  // Core: waits until the recorder thread has ended or `deadline` passes; true when it ended.
  [[nodiscard]] bool wait_ended(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_changed_;
  bool cancelled_ = false;
  bool begun_ = false;
  bool ended_ = false;
};

}  // namespace tesk::recorder
