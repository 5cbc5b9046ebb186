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
    goal_ = bound;
    anchor_frame_ = end_frame;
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
  const std::int64_t now_anchor = anchor_at(end_frame);
  if (target <= now_anchor - kMaxSlewNanos) {
    // Far off: every frame from here on, and any not yet stamped, takes the new estimate.
    anchor_ = target;
    goal_ = target;
  } else if (target <= now_anchor) {
    anchor_ = now_anchor;
    goal_ = target;
  } else {
    anchor_ = std::min(target, now_anchor + elapsed * kMaxRisePerSecond / 1'000'000'000);
    goal_ = anchor_;
  }
  anchor_frame_ = std::max(anchor_frame_, end_frame);
}

std::int64_t CaptureClock::anchor_at(std::uint64_t frame) const {
  if (frame <= anchor_frame_ || goal_ >= anchor_) return anchor_;
  const uint128 fall = static_cast<uint128>(frame - anchor_frame_) * kMaxFallPerSecond / rate_;
  const auto room = static_cast<uint128>(anchor_ - goal_);
  return fall >= room ? goal_ : anchor_ - static_cast<std::int64_t>(fall);
}

std::int64_t CaptureClock::frame_nanos(std::uint64_t frame) const { return anchor_at(frame) + frames_to_nanos(frame); }

std::int64_t CaptureClock::frames_to_nanos(std::uint64_t frames) const {
  const auto nanos = static_cast<uint128>(frames) * 1'000'000'000U / rate_;
  return nanos > static_cast<uint128>(kNone) ? kNone : static_cast<std::int64_t>(nanos);
}

}  // namespace tesk::platform::pulse
