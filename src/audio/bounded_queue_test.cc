#include "audio/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tesk::audio {
namespace {

TEST(BoundedQueue, KeepsOrderAndRefusesBeyondCapacityOverManyLaps) {
  BoundedQueue<int, 4> queue;
  int next_in = 0;
  int next_out = 0;
  for (int lap = 0; lap < 5; ++lap) {
    while (queue.push(next_in)) ++next_in;
    EXPECT_EQ(next_in - next_out, 4) << "lap " << lap;
    // Drain three, leaving one behind so the next lap starts mid-ring.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.pop(), next_out++);
  }
  while (auto v = queue.pop()) EXPECT_EQ(*v, next_out++);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(queue.pop(), std::nullopt);
}

// Two threads pass values through a pair of queues the way the microphone pool does: a fixed set
// of tokens circulates, so none may be lost or duplicated.
TEST(BoundedQueue, CirculatesAFixedPoolBetweenTwoThreads) {
  constexpr int kTokens = 64;
  constexpr int kRounds = 20000;
  BoundedQueue<int, 64> free_queue;
  BoundedQueue<int, 64> filled_queue;
  for (int i = 0; i < kTokens; ++i) ASSERT_TRUE(free_queue.push(i));

  std::thread producer([&] {
    int sent = 0;
    while (sent < kRounds) {
      if (auto token = free_queue.pop()) {
        ASSERT_TRUE(filled_queue.push(*token));
        ++sent;
      }
    }
  });
  std::vector<int> seen(kTokens, 0);
  int received = 0;
  while (received < kRounds) {
    if (auto token = filled_queue.pop()) {
      ++seen[static_cast<std::size_t>(*token)];
      ASSERT_TRUE(free_queue.push(*token));
      ++received;
    }
  }
  producer.join();
  int total = 0;
  for (int count : seen) total += count;
  EXPECT_EQ(total, kRounds);
  int back = 0;
  while (free_queue.pop()) ++back;
  EXPECT_EQ(back, kTokens);
}

}  // namespace
}  // namespace tesk::audio
