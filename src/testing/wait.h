#pragma once
// Waiting for a condition in tests and benchmarks: poll it with a deadline instead of sleeping for
// a time that merely tends to be long enough. Header-only, so programs that do not link the test
// support library (the simulation and sound-server tests, the benchmarks) use the same helper.

#include <chrono>
#include <functional>
#include <thread>

namespace tesk::testing {

// Polls `done` every `interval` until it holds or `timeout` passes; returns its last value. A
// longer interval suits checks that are costly themselves (each starting a process, say).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace tesk::testing
