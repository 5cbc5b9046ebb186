#pragma once
// A gate a test closes to hold another thread at a point of its choosing (a disk that takes
// nothing, say) and opens to let it go on. The held thread calls pass().

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tesk::testing {

class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Returns at once while open; otherwise waits until opened.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!open_) held_ = true;
    changed_.wait(lock, [this] { return open_; });
  }
  // A thread has waited at the gate while it was closed.
  [[nodiscard]] bool held() const { return held_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::atomic<bool> held_{false};
};

}  // namespace tesk::testing
