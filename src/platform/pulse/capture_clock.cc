#include "platform/pulse/capture_clock.h"

#include <algorithm>

#include "base/uint128.h"

namespace tesk::platform::pulse {

void CaptureClock::reset() {
  known_ = false;
  current_ = kNone;
  previous_ = kNone;
}

void CaptureClock::observe(std::int64_t now_nanos, std::uint64_t end_frame) {
  const std::int64_t bound = now_nanos - frames_to_nanos(end_frame);
  if (!known_) {
    previous_ = kNone;
    current_ = bound;
    window_start_ = now_nanos;
    anchor_ = bound;
    last_now_ = now_nanos;
    known_ = true;
    return;
  }
  if (now_nanos - window_start_ >= kWindowNanos) {
    previous_ = current_;
    current_ = bound;
    window_start_ = now_nanos;
  } else {
    current_ = std::min(current_, bound);
  }
  const std::int64_t target = std::min(current_, previous_);
  const std::int64_t elapsed = std::max<std::int64_t>(now_nanos - last_now_, 0);
  last_now_ = std::max(last_now_, now_nanos);
  if (target <= anchor_) {
    anchor_ = target;
  } else {
    anchor_ = std::min(target, anchor_ + elapsed * kMaxRisePerSecond / 1'000'000'000);
  }
}

std::int64_t CaptureClock::frame_nanos(std::uint64_t frame) const { return anchor_ + frames_to_nanos(frame); }

std::int64_t CaptureClock::frames_to_nanos(std::uint64_t frames) const {
  const auto nanos = static_cast<uint128>(frames) * 1'000'000'000U / rate_;
  return nanos > static_cast<uint128>(kNone) ? kNone : static_cast<std::int64_t>(nanos);
}

}  // namespace tesk::platform::pulse
