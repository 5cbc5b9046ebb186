#include "platform/pipewire/graph_clock.h"

#include <algorithm>
#include <utility>

#include "base/uint128.h"

namespace tesk::platform::pipewire {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// `ticks` of num/denom seconds in nanoseconds, rounded toward zero.
std::int64_t ticks_to_nanos(std::int64_t ticks, const GraphTime& time) {
  const bool negative = ticks < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
  const auto nanos =
      static_cast<std::int64_t>(static_cast<uint128>(magnitude) * time.rate_num * kNanosPerSecond / time.rate_denom);
  return negative ? -nanos : nanos;
}

// `frames` at `rate` in ticks of num/denom seconds, rounded to the nearest.
std::uint64_t frames_to_ticks(std::uint64_t frames, std::uint32_t rate, const GraphTime& time) {
  const uint128 per = static_cast<uint128>(rate) * time.rate_num;
  return static_cast<std::uint64_t>((static_cast<uint128>(frames) * time.rate_denom + per / 2) / per);
}

}  // namespace

BufferStamp GraphTimeline::place(const GraphTime& time, std::uint64_t frames, std::uint64_t frames_back) {
  if (time.rate_num == 0 || time.rate_denom == 0 || time.now_nanos <= 0) {
    // No graph time: nothing to stamp with, and nothing to tell the next buffer's place by.
    const bool discontinuity = !known_;
    known_ = false;
    return {std::nullopt, discontinuity};
  }
  const std::uint64_t back = frames_to_ticks(frames_back, stream_rate_, time);
  std::uint64_t first = time.ticks - std::min(back, time.ticks);
  const std::uint64_t span = frames_to_ticks(frames, stream_rate_, time);

  std::uint64_t held = 0;  // ticks this buffer is kept before its position
  bool discontinuity = !known_;
  const bool after_kept = std::exchange(jumped_, false);  // the last buffer was kept in line
  if (known_) {
    // Where this buffer would begin had nothing been skipped. When the stream resamples, a
    // buffer's length in ticks is off by up to a frame either way.
    const std::uint64_t expected = last_tick_ + last_span_;
    const std::uint64_t tolerance = frames_to_ticks(1, stream_rate_, time) + 1;
    const std::uint64_t off = first > expected ? first - expected : expected - first;
    if (off > tolerance) {
      if (first > expected && off <= span + tolerance && !after_kept) {
        // One buffer ahead: either a cycle was skipped, or the buffer is the skipped cycle's
        // own, handed on late in this one with this cycle's buffer right after it. The next
        // buffer tells which; until then this one follows on, so a late buffer is neither
        // overwritten by the next nor preceded by a gap that never was. After a true skip the
        // gap comes one buffer later.
        held = off;
        first = expected;
        jumped_ = true;
      } else {
        discontinuity = true;
      }
    }
  }
  known_ = true;
  last_tick_ = first;
  last_span_ = span;

  const std::int64_t back_nanos = ticks_to_nanos(static_cast<std::int64_t>(back + held), time);
  return {time.now_nanos - ticks_to_nanos(time.delay, time) - back_nanos, discontinuity};
}

}  // namespace tesk::platform::pipewire
