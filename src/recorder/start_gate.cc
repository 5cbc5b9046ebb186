/*
 * One mutex decides between cancel and begin: whichever comes first holds, and the later call
 * changes nothing and returns false.
 */
#include "recorder/start_gate.h"

namespace tesk::recorder {

bool StartGate::cancel() {
  std::lock_guard lock(mutex_);
  if (!begun_) cancelled_ = true;
  return cancelled_;
}

bool StartGate::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool StartGate::begin() {
  std::lock_guard lock(mutex_);
  if (!cancelled_) begun_ = true;
  return begun_;
}

bool StartGate::begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

void StartGate::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_changed_.notify_all();
}

bool StartGate::wait_ended(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an end marked earlier returns true at once; false
  // means the deadline passed first.
  return ended_changed_.wait_until(lock, deadline, [this] { return ended_; });
}

}  // namespace tesk::recorder
