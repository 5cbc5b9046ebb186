#pragma once
// The capture time of each frame of a record stream, on the host clock, from the frame's
// position in the stream.
//
// A source produces frames at its own steady rate, so frame n was captured at anchor + n / rate.
// What varies is only when a buffer reaches us: the server's scheduling, our loop thread's and
// the fragment boundaries all add delay, never subtract it. Every buffer in hand therefore says
// "the frame just past it was captured no later than now", an upper bound on the anchor; the
// smallest bound seen lately is the estimate. Reading it off the per-buffer latency instead
// stamps each buffer with that buffer's own noise (milliseconds, wandering), and the timeline
// turns every wobble of a stamp into padding or skipped sound.
//
// "Lately" is a window of two to four seconds. The estimate rises no faster than a sound card's
// clock can drift from the host's (kMaxRisePerSecond). A steeper rise is delivery growing later,
// not capture: PulseAudio holds a monitor's audio back longer while a player keeps rewinding its
// sink, and following that would move one track against the other.
//
// When a bound says the estimate was late, it falls. The timeline places every frame where its
// stamp says, so a fall taken at once skips that much sound: a fraction of a millisecond is
// enough to break a tone's phase, and the early bounds of a stream on a busy machine are often
// that far off. A fall of up to kMaxSlewNanos is therefore spread out at kMaxFallPerSecond (a few
// frames skipped per buffer, a shift in pitch of 0.2% while it lasts); a larger one is an error
// worth a jump and is taken at once.

#include <cstdint>
#include <limits>

namespace tesk::platform::pulse {

class CaptureClock {
 public:
  // How long a bound counts before a later, larger one may replace it.
  static constexpr std::int64_t kWindowNanos = 2'000'000'000;
  // 100 ppm: how far a crystal-driven sound card may run slow against the host clock.
  static constexpr std::int64_t kMaxRisePerSecond = 100'000;
  // How fast a small fall is spread out: 2 ms a second.
  static constexpr std::int64_t kMaxFallPerSecond = 2'000'000;
  // The largest fall that is spread out rather than taken at once.
  static constexpr std::int64_t kMaxSlewNanos = 2'000'000;

  explicit CaptureClock(std::uint32_t rate) : rate_(rate == 0 ? 1 : rate) {}

  // Forgets every bound: the frames that follow come from another source or after a pause.
  void reset();
  // At host time `now_nanos` the frames before `end_frame` are in hand.
  void observe(std::int64_t now_nanos, std::uint64_t end_frame);
  [[nodiscard]] bool known() const { return known_; }
  // The capture time of frame `frame`; known() must hold.
  [[nodiscard]] std::int64_t frame_nanos(std::uint64_t frame) const;

  // Frames at this clock's rate in nanoseconds, rounded down.
  [[nodiscard]] std::int64_t frames_to_nanos(std::uint64_t frames) const;

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  std::uint32_t rate_;
  bool known_ = false;
  std::int64_t window_start_ = 0;  // host time the current window began
  std::int64_t current_ = kNone;   // smallest bound of the current window
  std::int64_t previous_ = kNone;  // smallest bound of the window before it
  // The estimate, the capture time of frame 0: anchor_ up to frame anchor_frame_, then falling
  // at kMaxFallPerSecond of the frames' time until it reaches goal_ (<= anchor_).
  std::int64_t anchor_ = 0;
  std::uint64_t anchor_frame_ = 0;
  std::int64_t goal_ = 0;
  std::int64_t last_now_ = 0;  // host time of the last observation

  // The estimate as it stands for frame `frame`.
  [[nodiscard]] std::int64_t anchor_at(std::uint64_t frame) const;
};

}  // namespace tesk::platform::pulse
