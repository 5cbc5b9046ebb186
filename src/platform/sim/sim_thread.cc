/*
 * Runs a body on its own thread and lets another thread cut its waits short: stop() sets a flag
 * and signals the condition variable, and both sleeps wait with that flag as their predicate.
 */
#include "platform/sim/sim_thread.h"

#include <chrono>

namespace tesk::platform::sim {

SimThread::SimThread(std::function<void(SimThread&)> body)
    : body_(std::move(body)), thread_([this] { body_(*this); }) {}

SimThread::~SimThread() { stop(); }

void SimThread::stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from slipping between a sleeper's check
    // and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SimThread::sleep_until(std::uint64_t host_nanos) {
  // Host time is CLOCK_MONOTONIC nanoseconds, which is what steady_clock reads on this platform.
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(static_cast<std::int64_t>(host_nanos))};
  std::unique_lock lock(mutex_);
  // wait_until returns the predicate's value, so a stop wins even over a deadline already past.
  return !wake_.wait_until(lock, deadline, [this] { return stop_; });
}

void SimThread::wait_for_stop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stop_; });
}

}  // namespace tesk::platform::sim
