#pragma once
// The host clock the capture timestamps are expressed in. On Linux one tick is one nanosecond
// of CLOCK_MONOTONIC; on macOS it would be mach_absolute_time and its timebase. Safe to call
// from real-time callbacks (no system call beyond the vDSO clock read).

#include <chrono>
#include <cstdint>

namespace tesk::platform {

// AudioGetCurrentHostTime.
std::uint64_t host_time_now();
// AudioConvertHostTimeToNanos.
std::uint64_t host_time_to_nanos(std::uint64_t ticks);
// AudioConvertNanosToHostTime.
std::uint64_t nanos_to_host_time(std::uint64_t nanos);

// The uptime clock (CLOCK_UPTIME_RAW on macOS): monotonic, for elapsed times and deadlines.
using UptimeClock = std::chrono::steady_clock;
inline UptimeClock::time_point uptime_now() { return UptimeClock::now(); }

}  // namespace tesk::platform
