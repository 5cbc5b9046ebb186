#include "platform/pulse/capture_clock.h"

#include <algorithm>
#include <utility>

#include "base/uint128.h"

namespace tesk::platform::pulse {

void CaptureClock::reset() {
  known_ = false;
  current_ = kNone;
  previous_ = kNone;
  trend_current_ = kNone;
  trend_previous_ = kNone;
  stepped_ = false;
}

std::int64_t CaptureClock::take_trend(std::int64_t now_nanos, std::int64_t bound) {
  if (trend_current_ == kNone) {
    trend_start_ = now_nanos;
    trend_current_ = bound;
    return 0;
  }
  if (now_nanos - trend_start_ < kTrendSpanNanos) {
    trend_current_ = std::min(trend_current_, bound);
    return 0;
  }
  // The span just ended against the one before it, spans apart by the time between their starts.
  std::int64_t move = 0;
  if (trend_previous_ != kNone) {
    // At most a quarter of an hour apart, so that the product stays in range.
    const std::int64_t apart = std::min<std::int64_t>(trend_start_ - trend_previous_start_, 900'000'000'000);
    const std::int64_t change = trend_current_ - trend_previous_;
    const std::int64_t limit = apart * kMaxTrendPerSecond / 1'000'000'000;
    if (change < -limit || change > limit) {
      stepped_ = true;
    } else {
      // After a step, the span that held it drifted too, unseen: count the trend for both.
      move = std::exchange(stepped_, false) ? 2 * change : change;
    }
  }
  trend_previous_ = trend_current_;
  trend_previous_start_ = trend_start_;
  trend_current_ = bound;
  trend_start_ = now_nanos;
  return move;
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
    (void)take_trend(now_nanos, bound);
    known_ = true;
    return;
  }
  const std::int64_t trend = take_trend(now_nanos, bound);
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
    anchor_frame_ = std::max(anchor_frame_, end_frame);
    return;
  }
  // Held: the last span's bounds all lie well above the estimate, a delay between capture and
  // delivery that the estimate keeps out of the stamps.
  const bool held = trend_previous_ != kNone && trend_previous_ > now_anchor + kHeldNanos;
  std::int64_t heading = target;
  if (held) {
    // The frames move by the bounds' trend; a fall under way goes on; beyond that the estimate
    // creeps up, slowly.
    const std::int64_t under_way = goal_ < anchor_ ? std::min<std::int64_t>(goal_ - now_anchor, 0) : 0;
    const std::int64_t move = under_way + std::min(trend, kMaxRisePerSecond * kTrendSpanNanos / 1'000'000'000) +
                              elapsed * kHeldRisePerSecond / 1'000'000'000;
    heading = std::min(target, now_anchor + move);
  } else if (target > now_anchor) {
    heading = std::min(target, now_anchor + elapsed * kMaxRisePerSecond / 1'000'000'000);
  }
  if (heading < now_anchor) {
    anchor_ = now_anchor;  // a fall, spread out by anchor_at
  } else {
    anchor_ = heading;
  }
  goal_ = heading;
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
