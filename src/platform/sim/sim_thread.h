#pragma once
// A simulation thread: runs a body that sleeps on the host clock and stops promptly when asked.
// Destroying it (or stop()) asks the body to stop and joins the thread, so once that returns no
// callback made by the body is running or will run.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sim/buffer_schedule.h"

namespace tesk::platform::sim {

class SimThread {
 public:
  explicit SimThread(std::function<void(SimThread&)> body);
  ~SimThread();
  SimThread(const SimThread&) = delete;
  SimThread& operator=(const SimThread&) = delete;

  // Asks the body to stop and waits for the thread to end. Must not be called from the body.
  void stop();

  // For the body: sleeps until the host clock (CLOCK_MONOTONIC, steady_clock) reaches
  // `host_nanos`. Returns false, at once, when a stop has been asked for.
  bool sleep_until(std::uint64_t host_nanos);
  // For the body: sleeps until a stop is asked for.
  void wait_for_stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::function<void(SimThread&)> body_;
  std::thread thread_;  // last: starts once everything above exists
};

// Runs a buffer schedule on `thread`: deliver(k) for k = 0, 1, … once buffer k is due. A thread
// that wakes late delivers the missed buffers one after another. When `delivers` is false
// nothing is ever due. With `end_nanos`, the schedule ends at that host time: buffers due by then
// are delivered, later ones never. Returns true when the end was reached, false on a stop request.
template <class Deliver>
bool run_schedule(SimThread& thread, const BufferSchedule& schedule, bool delivers,
                  std::optional<std::uint64_t> end_nanos, Deliver&& deliver) {
  for (std::uint64_t k = 0;; ++k) {
    if (!delivers) {
      if (!end_nanos) {
        thread.wait_for_stop();
        return false;
      }
      return thread.sleep_until(*end_nanos);
    }
    const std::uint64_t due = schedule.due_nanos(k);
    if (end_nanos && due > *end_nanos) return thread.sleep_until(*end_nanos);
    if (!thread.sleep_until(due)) return false;
    deliver(k);
  }
}

}  // namespace tesk::platform::sim
