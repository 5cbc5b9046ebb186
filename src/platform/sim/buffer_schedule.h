#pragma once
// The real-time schedule of a simulated device: fixed-size buffers from a start instant.
// Buffer k carries frames [k·B, (k+1)·B); its first frame's host time is start + k·B·1e9/rate ns
// and it is due once the host clock reaches the end of its last frame, start + (k+1)·B·1e9/rate.
// Times are computed from the start each time (never accumulated), so they never drift.

#include <cstdint>

namespace tesk::platform::sim {

// Duration of `frames` frames at `rate`, in whole nanoseconds (rounded down), without overflow.
constexpr std::uint64_t frames_to_nanos(std::uint64_t frames, std::uint32_t rate) {
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  return frames / rate * kNanosPerSecond + frames % rate * kNanosPerSecond / rate;
}

struct BufferSchedule {
  std::uint64_t start_nanos = 0;  // host-clock nanoseconds of frame 0
  std::uint32_t sample_rate = 1;
  std::uint32_t buffer_frames = 1;

  [[nodiscard]] constexpr std::uint64_t first_frame(std::uint64_t k) const { return k * buffer_frames; }
  [[nodiscard]] constexpr std::uint64_t first_frame_nanos(std::uint64_t k) const {
    return start_nanos + frames_to_nanos(first_frame(k), sample_rate);
  }
  [[nodiscard]] constexpr std::uint64_t due_nanos(std::uint64_t k) const { return first_frame_nanos(k + 1); }
};

}  // namespace tesk::platform::sim
