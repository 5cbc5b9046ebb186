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
// While such a delay holds the bounds above the estimate, the source's own drift still moves its
// frames, and it shows as the trend of the bounds: the smallest bound of each half second against
// the one before. A held estimate follows that trend where it is within a clock's drift
// (kMaxTrendPerSecond; a larger change is a step in the delay, not drift) and otherwise creeps up
// only slowly (kHeldRisePerSecond), so that the delay is kept rather than worn away. (A null sink
// that renders in pieces of odd length runs a few hundred ppm fast; its monitor, held after a
// player joined, would otherwise slide against a microphone that hears the same sink.)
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
  // How long each span of the bounds' trend lasts: two of the server's timing answers.
  static constexpr std::int64_t kTrendSpanNanos = 500'000'000;
  // The steepest trend a held estimate follows: 500 ppm, a clock's drift with room to spare.
  static constexpr std::int64_t kMaxTrendPerSecond = 500'000;
  // How fast a held estimate rises beyond its trend: 20 ppm.
  static constexpr std::int64_t kHeldRisePerSecond = 20'000;
  // How far below the bounds the estimate must be to count as held rather than following.
  static constexpr std::int64_t kHeldNanos = 200'000;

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
  std::int64_t last_now_ = 0;              // host time of the last observation
  std::int64_t trend_start_ = 0;           // host time the current trend span began
  std::int64_t trend_current_ = kNone;     // smallest bound of the current span
  std::int64_t trend_previous_ = kNone;    // smallest bound of the span before it
  std::int64_t trend_previous_start_ = 0;  // host time that span began
  bool stepped_ = false;                   // the last change between spans was a step

  // At a new trend span: how far the bounds moved from the span before, per span, where both
  // are known and the move is within a clock's drift; 0 otherwise.
  [[nodiscard]] std::int64_t take_trend(std::int64_t now_nanos, std::int64_t bound);

  // The estimate as it stands for frame `frame`.
  [[nodiscard]] std::int64_t anchor_at(std::uint64_t frame) const;
};

}  // namespace tesk::platform::pulse
