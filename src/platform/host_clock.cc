#include "platform/host_clock.h"

#include <time.h>

namespace tesk::platform {

// Host ticks are CLOCK_MONOTONIC nanoseconds, the same clock as UptimeClock, so timestamps from
// callbacks and instants taken by the recorder are directly comparable.
std::uint64_t host_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t host_time_to_nanos(std::uint64_t ticks) { return ticks; }

std::uint64_t nanos_to_host_time(std::uint64_t nanos) { return nanos; }

}  // namespace tesk::platform
