/*
 * Checks how the sleep between drains follows the audio length of the buffers each queue last
 * gave. A table of drain sequences covers the mean length, the smaller bound, the clamp to 20 to
 * 100 ms and the memory of earlier drains; a second test covers a microphone change. Expected
 * values are capacity times mean length, divided by 8, before the clamp.
 */
#include "recorder/drain_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesk::recorder {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::size_t kMicCapacity = 64;
constexpr std::size_t kSystemCapacity = 31;

// What one queue gave: chunks of these lengths in samples at `rate`.
Drained took(const std::vector<std::size_t>& lengths, std::uint32_t rate = 48'000) {
  // At 48 kHz, 480 samples are 10 ms. An empty list leaves zero chunks, which stands for a queue
  // that gave nothing.
  Drained drained;
  for (const std::size_t samples : lengths) drained.add(samples, rate);
  return drained;
}

struct Drain {
  Drained mic;
  Drained system;
};

// The drains are fed in order to one pace; `period` is what it must give after the last.
struct PaceCase {
  std::string name;
  std::vector<Drain> drains;
  nanoseconds period;
};

// Results are exact to the nanosecond, integer truncation included: 256 samples last 5,333,333 ns,
// and 31 times that over 8 is 20,666,665 ns.
TEST(DrainPace, SleepsForAsMuchAudioAsAnEighthOfTheSmallerQueueHolds) {
  const std::vector<PaceCase> cases = {
      {"before any buffer: the shortest period", {}, milliseconds(20)},
      {"buffers on one side only: the other still counts as the shortest",
       {{took({1920}), took({})}},
       milliseconds(20)},
      // Microphone 64 x 10 ms / 8 = 80 ms; system 31 x 40 ms / 8 = 155 ms.
      {"a 10 ms microphone and 40 ms monitor fragments", {{took({480, 480}), took({1920})}}, milliseconds(80)},
      // Uneven pieces count at their mean: 64 x 5 ms / 8.
      {"a server's uneven pieces", {{took({432, 48}), took({1920})}}, milliseconds(40)},
      // 31 x 21.33 ms / 8.
      {"the system ring, holding fewer, can decide", {{took({1024}), took({1024})}}, nanoseconds(82'666'665)},
      {"large buffers: the longest period", {{took({1920}), took({4096})}}, milliseconds(100)},
      {"2 ms buffers: never below the shortest", {{took({96, 96, 96}), took({96, 96})}}, milliseconds(20)},
      {"shorter buffers shorten the period at once",
       {{took({1920}), took({1920})}, {took({1920}), took({256, 256, 256})}},
       nanoseconds(20'666'665)},
      {"a queue that gave nothing keeps its last bound",
       {{took({1920}), took({1920})}, {took({240}), took({})}},
       milliseconds(40)},
      {"longer buffers lengthen it again", {{took({96}), took({96})}, {took({1920}), took({1920})}}, milliseconds(100)},
      {"a chunk without a rate is not counted", {{took({96}, 0), took({96}, 0)}}, milliseconds(20)},
      {"an hour-long chunk does not overflow", {{took({172'800'000}), took({172'800'000})}}, milliseconds(100)},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh pace, because bounds persist between observations.
    DrainPace pace(milliseconds(20), milliseconds(100));
    for (const auto& d : c.drains) pace.observe(d.mic, kMicCapacity, d.system, kSystemCapacity);
    EXPECT_EQ(pace.period().count(), c.period.count()) << c.name;
  }
}

TEST(DrainPace, ANewMicrophoneStartsOverAtTheShortestPeriod) {
  DrainPace pace(milliseconds(20), milliseconds(100));
  pace.observe(took({4800}), kMicCapacity, took({4800}), kSystemCapacity);
  ASSERT_EQ(pace.period(), milliseconds(100));
  pace.new_mic();
  EXPECT_EQ(pace.period(), milliseconds(20));
  // The system queue keeps its 387.5 ms bound from the first drain, and 40 ms buffers give the
  // microphone 320 ms, so the longest period caps the result.
  pace.observe(took({1920}), kMicCapacity, took({}), kSystemCapacity);
  EXPECT_EQ(pace.period(), milliseconds(100));
}

}  // namespace
}  // namespace tesk::recorder
