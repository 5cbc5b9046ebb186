/*
 * Checks that a cancel and a begin on one gate never both succeed, and that waiting for the end is
 * bounded. Each round of the race uses a fresh gate, because a gate settles once and keeps its
 * outcome.
 */
#include "recorder/start_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tesk::recorder {
namespace {

// The core's cancel and the recorder's begin race; exactly one of them wins, every time.
TEST(StartGateTest, CancelAndBeginExcludeEachOther) {
  int cancels_won = 0;
  for (int round = 0; round < 500; ++round) {
    StartGate gate;
    std::atomic<int> ready{0};
    bool cancelled = false;
    bool begun = false;
    // Each thread counts itself in and spins until the count is 2, so neither call gets a head
    // start from thread creation.
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread core([&] {
      together();
      cancelled = gate.cancel();
    });
    std::thread recorder([&] {
      together();
      begun = gate.begin();
    });
    // The two bools are plain variables; joining first makes the threads' writes visible here.
    core.join();
    recorder.join();
    ASSERT_NE(cancelled, begun) << "round " << round;
    EXPECT_EQ(gate.cancelled(), cancelled);
    EXPECT_EQ(gate.begun(), begun);
    // A later cancel or begin does not change the outcome.
    EXPECT_EQ(gate.cancel(), cancelled);
    EXPECT_EQ(gate.begin(), begun);
    cancels_won += cancelled ? 1 : 0;
  }
  RecordProperty("cancels_won", cancels_won);
}

TEST(StartGateTest, WaitEndedReturnsWhenTheThreadEndsOrTheDeadlinePasses) {
  StartGate gate;
  EXPECT_FALSE(gate.wait_ended(std::chrono::steady_clock::now()));
  std::thread recorder([&] { gate.mark_ended(); });
  EXPECT_TRUE(gate.wait_ended(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  recorder.join();
  // The end is remembered: even a deadline already reached gives true.
  EXPECT_TRUE(gate.wait_ended(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace tesk::recorder
