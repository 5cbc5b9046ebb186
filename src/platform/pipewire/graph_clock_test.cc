/*
 * Runs GraphTimeline::place() over made-up sequences of graph cycles and checks the stamp and the
 * discontinuity flag of every buffer. The table holds a stream rate and ordered steps for each
 * case, and the loop at the end plays them through one timeline. Step order matters, because
 * place() judges a buffer by the tick and length kept from the previous one. No server or real
 * clock takes part, so the expected stamps can be compared to the nanosecond.
 */
#include "platform/pipewire/graph_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk::platform::pipewire {
namespace {

// Doubles as the base of the cases' start times, which must lie above zero because place() takes a
// start of zero or less as no graph time.
constexpr std::int64_t kSecond = 1'000'000'000;
// Rounded down just as the timeline converts ticks, so 1024 held ticks taken off a start two
// cycles on leave exactly one cycle.
constexpr std::int64_t kCycle = 21'333'333;  // 1024 frames at 48 kHz, as a driver's nsec advances

// A cycle of a 48 kHz graph: its start time, position and capture delay (in frames).
GraphTime cycle(std::int64_t now, std::uint64_t ticks, std::int64_t delay = 0) {
  // One tick is one frame here, so a delay of 480 comes to 480 / 48000 s, or 10'000'000 ns.
  return GraphTime{now, ticks, 1, 48000, delay};
}

// The table fills these fields by position, so their order must not change; trailing ones left out
// keep their defaults.
struct Step {
  GraphTime time;
  std::uint64_t frames = 1024;
  // With the position at 1024 and 1024 frames back, the buffer begins at tick 0 and its stamp is
  // one cycle before the start.
  std::uint64_t frames_back = 0;
  // An empty value demands that no stamp is given; it does not skip the check.
  std::optional<std::int64_t> stamp;  // expected
  // A buffer without graph time after a known one expects false; the flag falls on the next buffer
  // instead.
  bool discontinuity = false;         // expected
  bool restart_first = false;         // restart() before placing
};

struct Case {
  std::string what;
  // At 44100, 940 frames round to 1023 graph ticks and 941 to 1024, so a next buffer at 1024 is
  // one tick off, within the tolerance of two.
  std::uint32_t stream_rate;
  std::vector<Step> steps;
};

// The skipped and the late cycle begin alike: after a buffer at tick 0, one arrives at 2048 where
// 1024 was expected, and it is kept at 1024. If the next is at 2048 it follows on exactly; if it
// is at 3072 it is ahead a second time, and only then is the gap flagged.
TEST(GraphTimeline, StampsFromTheGraphClockAndFlagsJumpsOfThePosition) {
  // clang-format off
  const std::vector<Case> cases = {
      {"a stretch begins with a discontinuity, then runs on", 48000, {
          {cycle(kSecond, 48000), 1024, 0, kSecond, true},
          {cycle(kSecond + kCycle, 49024), 1024, 0, kSecond + kCycle, false},
          {cycle(kSecond + 2 * kCycle, 50048), 1024, 0, kSecond + 2 * kCycle, false}}},
      {"the capture delay is taken off the cycle's start", 48000, {
          {cycle(kSecond, 0, 480), 1024, 0, kSecond - 10'000'000, true},
          {cycle(kSecond + kCycle, 1024, 480), 1024, 0, kSecond + kCycle - 10'000'000, false}}},
      {"a skipped cycle is a discontinuity, one buffer after its true place", 48000, {
          {cycle(kSecond, 0), 1024, 0, kSecond, true},
          {cycle(kSecond + 2 * kCycle, 2048), 1024, 0, kSecond + kCycle, false},
          {cycle(kSecond + 3 * kCycle, 3072), 1024, 0, kSecond + 3 * kCycle, true},
          {cycle(kSecond + 4 * kCycle, 4096), 1024, 0, kSecond + 4 * kCycle, false}}},
      {"a late cycle's buffer handed on in the next cycle stays in line", 48000, {
          {cycle(kSecond, 0), 1024, 0, kSecond, true},
          {cycle(kSecond + 2 * kCycle, 2048), 1024, 0, kSecond + kCycle, false},
          {cycle(kSecond + 2 * kCycle, 2048), 1024, 0, kSecond + 2 * kCycle, false},
          {cycle(kSecond + 3 * kCycle, 3072), 1024, 0, kSecond + 3 * kCycle, false}}},
      {"two skipped cycles in a row are taken at once", 48000, {
          {cycle(kSecond, 0), 1024, 0, kSecond, true},
          {cycle(kSecond + 3 * kCycle, 3072), 1024, 0, kSecond + 3 * kCycle, true},
          {cycle(kSecond + 4 * kCycle, 4096), 1024, 0, kSecond + 4 * kCycle, false}}},
      {"a jump right after one kept in line is taken at once", 48000, {
          {cycle(kSecond, 0), 1024, 0, kSecond, true},
          {cycle(kSecond + 2 * kCycle, 2048), 1024, 0, kSecond + kCycle, false},
          {cycle(kSecond + 4 * kCycle, 4096), 1024, 0, kSecond + 4 * kCycle, true}}},
      {"a position that stands still (a new driver) is a discontinuity", 48000, {
          {cycle(kSecond, 5000), 1024, 0, kSecond, true},
          {cycle(kSecond + kCycle, 5000), 1024, 0, kSecond + kCycle, true}}},
      {"a position that goes back is a discontinuity", 48000, {
          {cycle(kSecond, 5000), 1024, 0, kSecond, true},
          {cycle(kSecond + kCycle, 100), 1024, 0, kSecond + kCycle, true}}},
      {"a shorter cycle follows on exactly", 48000, {
          {cycle(kSecond, 0), 256, 0, kSecond, true},
          {cycle(kSecond + 5'333'333, 256), 1024, 0, kSecond + 5'333'333, false}}},
      {"without a graph time there is no stamp, and the next one starts afresh", 48000, {
          {cycle(kSecond, 0), 1024, 0, kSecond, true},
          {GraphTime{kSecond + kCycle, 1024, 0, 0, 0}, 1024, 0, std::nullopt, false},
          {cycle(kSecond + 2 * kCycle, 2048), 1024, 0, kSecond + 2 * kCycle, true}}},
      {"an older buffer in the cycle lies before the position", 48000, {
          {cycle(kSecond + kCycle, 1024), 1024, 1024, kSecond, true},
          {cycle(kSecond + kCycle, 1024), 1024, 0, kSecond + kCycle, false}}},
      {"a restart starts a new stretch", 48000, {
          {cycle(kSecond, 0), 1024, 0, kSecond, true},
          {cycle(kSecond + kCycle, 1024), 1024, 0, kSecond + kCycle, true, true}}},
      {"a resampled stream's uneven buffers are no jumps", 44100, {
          {cycle(kSecond, 0), 940, 0, kSecond, true},
          {cycle(kSecond + kCycle, 1024), 941, 0, kSecond + kCycle, false},
          {cycle(kSecond + 2 * kCycle, 2048), 941, 0, kSecond + 2 * kCycle, false},
          {cycle(kSecond + 3 * kCycle, 3072), 940, 0, kSecond + 3 * kCycle, false}}},
      {"a resampled stream's skipped cycle is kept in line until the next buffer confirms it", 44100, {
          {cycle(kSecond, 0), 940, 0, kSecond, true},
          // Follows on where the 940 frames end, to the graph's tick (1023 ticks).
          {cycle(kSecond + 2 * kCycle, 2048), 941, 0, kSecond + 21'312'500, false},
          {cycle(kSecond + 3 * kCycle, 3072), 940, 0, kSecond + 3 * kCycle, true}}},
      {"a resampled stream's two skipped cycles are taken at once", 44100, {
          {cycle(kSecond, 0), 940, 0, kSecond, true},
          {cycle(kSecond + 3 * kCycle, 3072), 941, 0, kSecond + 3 * kCycle, true}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new timeline for each case knows no previous buffer, which is why every case's first step
    // expects a discontinuity.
    GraphTimeline timeline(c.stream_rate);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("buffer " + std::to_string(i));
      const Step& step = c.steps[i];
      // Has to come before place(), which would otherwise see a buffer that follows on and report
      // no discontinuity.
      if (step.restart_first) timeline.restart();
      const BufferStamp stamp = timeline.place(step.time, step.frames, step.frames_back);
      EXPECT_EQ(stamp.first_frame_nanos, step.stamp);
      EXPECT_EQ(stamp.discontinuity, step.discontinuity);
    }
  }
}

}  // namespace
}  // namespace tesk::platform::pipewire
