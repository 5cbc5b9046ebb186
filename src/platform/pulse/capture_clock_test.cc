#include "platform/pulse/capture_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tesk::platform::pulse {
namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint64_t kFragment = 1'920;  // 40 ms at 48 kHz

// A source whose frame n is captured at `origin` + n / rate, read in 40 ms fragments, each
// arriving `delays[i % size]` after its last frame was captured.
struct Source {
  std::int64_t origin;
  std::vector<std::int64_t> delays;

  std::int64_t captured(std::uint64_t frame, const CaptureClock& clock) const {
    return origin + clock.frames_to_nanos(frame);
  }
  // Feeds fragments [from, to) and returns the largest stamping error of their first frames.
  std::int64_t feed(CaptureClock& clock, std::uint64_t from, std::uint64_t to) const {
    std::int64_t worst = 0;
    for (std::uint64_t i = from; i < to; ++i) {
      const std::uint64_t end = (i + 1) * kFragment;
      clock.observe(captured(end, clock) + delays[i % delays.size()], end);
      const std::int64_t error = clock.frame_nanos(i * kFragment) - captured(i * kFragment, clock);
      worst = std::max(worst, error < 0 ? -error : error);
    }
    return worst;
  }
};

TEST(CaptureClock, DeliveryJitterDoesNotReachTheStamps) {
  // Delays of 0.1 to 12 ms, as a loaded machine delivers: after the first second the stamps sit
  // on the fastest delivery, whatever each fragment's own delay.
  const Source source{5'000 * kMs, {3 * kMs, 12 * kMs, kMs / 10, 7 * kMs, 9 * kMs, 2 * kMs, 11 * kMs}};
  CaptureClock clock(kRate);
  source.feed(clock, 0, 25);
  EXPECT_LE(source.feed(clock, 25, 500), kMs / 10);
}

TEST(CaptureClock, StampsFollowThePositionBetweenBuffers) {
  CaptureClock clock(kRate);
  clock.observe(1'000 * kMs, 48'000);  // a second in hand at t = 1 s: frame 0 at t = 0
  EXPECT_TRUE(clock.known());
  EXPECT_EQ(clock.frame_nanos(0), 0);
  EXPECT_EQ(clock.frame_nanos(480), 10 * kMs);
  EXPECT_EQ(clock.frame_nanos(1), 20'833);  // rounded down to the nanosecond
}

// Buffers of 20 ms from a 44.1 kHz source running `ppm` slow against the host clock, each
// arriving 0.1 ms after its last frame; the largest error of the stamps over `seconds`.
std::int64_t worst_error_for_slow_source(double ppm, int seconds) {
  CaptureClock clock(44'100);
  std::int64_t worst = 0;
  const auto captured = [ppm](std::uint64_t frame) {
    return static_cast<std::int64_t>(static_cast<double>(frame) * 1e9 / 44'100 * (1 + ppm / 1e6));
  };
  for (std::uint64_t i = 1; i < static_cast<std::uint64_t>(seconds) * 50; ++i) {
    const std::uint64_t end = i * 882;
    clock.observe(captured(end) + kMs / 10, end);
    const std::int64_t error = clock.frame_nanos(end - 882) - captured(end - 882);
    worst = std::max(worst, error < 0 ? -error : error);
  }
  return worst;
}

TEST(CaptureClock, FollowsASoundCardsDrift) {
  // 80 ppm slow: 4.8 ms a minute, followed to within a millisecond over ten minutes.
  EXPECT_LE(worst_error_for_slow_source(80, 600), kMs);
}

TEST(CaptureClock, DeliveryGrowingLaterMovesTheStampsNoFasterThanACardDrifts) {
  // Buffers arrive 1.3 ms later every second while the frames keep their pace (a monitor whose
  // audio the server holds back longer and longer): the stamps keep to the first timing,
  // moving by at most 100 ppm.
  CaptureClock clock(kRate);
  for (std::uint64_t i = 1; i <= 250; ++i) {  // 10 s of 40 ms buffers
    const std::uint64_t end = i * kFragment;
    const std::int64_t captured_end = clock.frames_to_nanos(end);
    clock.observe(captured_end + captured_end * 13 / 10'000, end);
  }
  EXPECT_LE(clock.frame_nanos(0), kMs);  // 100 ppm of 10 s
  EXPECT_GE(clock.frame_nanos(0), 0);
}

TEST(CaptureClock, ResetForgetsTheOldSourcesTiming) {
  CaptureClock clock(kRate);
  clock.observe(1'000 * kMs, 48'000);
  clock.reset();
  EXPECT_FALSE(clock.known());
  // The new source's frames arrive 300 ms later than the old timing would place them.
  clock.observe(2'300 * kMs, 96'000);
  EXPECT_EQ(clock.frame_nanos(48'000), 1'300 * kMs);
}

TEST(CaptureClock, AnEarlierBoundCountsAtOnceALaterOneOnlyAfterTheWindow) {
  CaptureClock clock(kRate);
  clock.observe(1'000 * kMs, 48'000);  // bound 0
  clock.observe(1'500 * kMs, 67'200);  // bound 100 ms: the estimate stays
  EXPECT_EQ(clock.frame_nanos(0), 0);
  clock.observe(1'600 * kMs, 81'600);  // bound -100 ms: taken at once
  EXPECT_EQ(clock.frame_nanos(0), -100 * kMs);
  clock.observe(3'700 * kMs, 177'600);  // a new window with bound 0: the last window's -100 ms holds
  EXPECT_EQ(clock.frame_nanos(0), -100 * kMs);
  // The next window: 0 counts. So far above the estimate it is a delay, approached at 20 ppm.
  clock.observe(5'800 * kMs, 278'400);
  EXPECT_EQ(clock.frame_nanos(0), -100 * kMs + (5'800 - 3'700) * kMs / 50'000);  // since the last bound
}

// 40 ms buffers, each arriving 0.1 ms after its last frame, from a source that runs `ppm` fast
// from 1.3 s on, when a delay of `step` also begins between capture and delivery (a monitor
// whose server holds its audio back longer once a player joins). Returns the largest error of
// the stamps from 2 to `seconds` s: the first 0.1 ms is the delivery's, the estimate's own
// floor.
std::int64_t worst_error_after_delay_step(std::int64_t step, double ppm, int seconds) {
  CaptureClock clock(kRate);
  const auto captured = [&](std::uint64_t frame) {
    const std::int64_t plain = clock.frames_to_nanos(frame);
    const std::int64_t from = 1'300 * kMs;
    return plain <= from ? plain : plain - static_cast<std::int64_t>(static_cast<double>(plain - from) * ppm / 1e6);
  };
  std::int64_t worst = 0;
  for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(seconds) * 25; ++i) {
    const std::uint64_t end = i * kFragment;
    const std::int64_t delay = kMs / 10 + (clock.frames_to_nanos(end) >= 1'300 * kMs ? step : 0);
    clock.observe(captured(end) + delay, end);
    const std::uint64_t first = end - kFragment;
    if (clock.frames_to_nanos(first) < 2'000 * kMs) continue;
    const std::int64_t error = clock.frame_nanos(first) - captured(first);
    worst = std::max(worst, error < 0 ? -error : error);
  }
  return worst;
}

TEST(CaptureClock, AHeldDelayIsKeptWhileTheSourceDrifts) {
  struct Case {
    const char* what;
    std::int64_t step;
    double ppm;
  };
  for (const Case c : {Case{"a delay alone", 9 * kMs / 10, 0}, Case{"a delay, then 240 ppm fast", 9 * kMs / 10, 240},
                       Case{"a larger delay, then 300 ppm fast", 23 * kMs / 10, 300},
                       Case{"no delay, 240 ppm fast", 0, 240}, Case{"a delay, then 80 ppm slow", 9 * kMs / 10, -80}}) {
    SCOPED_TRACE(c.what);
    // Keeping to the bounds instead would be off by the whole delay, and further by the drift.
    EXPECT_LE(worst_error_after_delay_step(c.step, c.ppm, 10), 6 * kMs / 10);
  }
}

// A first bound `late` behind the truth, then buffers of 10 ms that arrive on time: how the
// stamps come down to the truth.
TEST(CaptureClock, ASmallFallIsSpreadOutALargeOneTakenAtOnce) {
  struct Case {
    std::int64_t late;
    bool at_once;
  };
  for (const Case c : {Case{kMs / 50, false}, Case{4 * kMs / 10, false}, Case{3 * kMs / 2, false},
                       Case{5 * kMs / 2, true}, Case{30 * kMs, true}}) {
    SCOPED_TRACE(c.late);
    CaptureClock clock(kRate);
    clock.observe(kMs * 1'000 + c.late, 48'000);  // frame 0 really at t = 0
    std::int64_t last_stamp = clock.frame_nanos(47'520);
    std::int64_t largest_step = 0;
    std::uint64_t settled_at = 0;
    for (std::uint64_t end = 48'480; end <= 48'000 * 3; end += 480) {
      clock.observe(clock.frames_to_nanos(end), end);
      const std::uint64_t first = end - 480;
      const std::int64_t stamp = clock.frame_nanos(first);
      // How far this buffer's stamp moved against its 10 ms of frames: sound skipped.
      largest_step = std::max(largest_step, last_stamp + 10 * kMs - stamp);
      last_stamp = stamp;
      if (settled_at == 0 && stamp == clock.frames_to_nanos(first)) settled_at = first;
    }
    ASSERT_NE(settled_at, 0U) << "never reached the truth";
    if (c.at_once) {
      EXPECT_EQ(settled_at, 48'000U);
      EXPECT_EQ(largest_step, c.late);
    } else {
      // One buffer's share of 2 ms a second: 20 us, under a sample at 48 kHz.
      EXPECT_LE(largest_step, 20'000);
      // Spread over late / 2 ms a second of frames, and not longer.
      const std::int64_t spread = clock.frames_to_nanos(settled_at - 48'000);
      EXPECT_LE(spread, c.late * 500 + 10 * kMs);
      EXPECT_GE(spread, c.late * 500 - 10 * kMs);
    }
  }
}

}  // namespace
}  // namespace tesk::platform::pulse
