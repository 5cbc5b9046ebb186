#pragma once
// Writes "state.json" on a thread of its own ("tesk-state"), so that a busy disk never holds up
// the main loop: a write that waits for another program's writeback (creating and renaming the
// temporary file both wait for the file system's journal) would otherwise keep every command,
// recorder event and periodic check waiting with it. The main thread keeps the record it hands
// over and answers status from it.
//
// Only the newest record matters: records handed over while a write is in progress replace one
// another, and the next write takes the newest. Replies that must not reach their client before
// the file shows the state they answer ride along and are sent once a record at least that new
// is written (or its write failed, which is logged).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/request.h"

namespace tesk::core {

using Replies = std::vector<std::pair<ReplySlot, Response>>;

class StateWriter {
 public:
  // `write` stores one record's text and returns whether it succeeded; `before_write` runs on
  // the writer thread before each write (a test blocks in it to stand for a stalled disk).
  StateWriter(std::function<bool(const std::string&)> write, std::function<void()> before_write,
              std::chrono::milliseconds exit_wait);
  // Lets the thread write what is pending and send its replies, waiting at most `exit_wait`;
  // a thread still stuck in a write after that is left to end with the process.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Hands over a record; returns its number (numbers grow by one per record).
  std::uint64_t publish(std::string text, Replies replies = {});
  // The number of the newest record whose write has ended, and whether that write succeeded.
  struct Written {
    std::uint64_t number = 0;
    bool ok = true;
  };
  Written written() const;
  // Waits until every record handed over has been written (or failed), at most until `deadline`;
  // false when it had not by then.
  bool wait_written(std::chrono::steady_clock::time_point deadline) const;

 private:
  // Everything the thread uses: shared with it, so a thread left behind never outlives it.
  struct Shared {
    std::function<bool(const std::string&)> write;
    std::function<void()> before_write;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> pending;  // guarded by mutex
    Replies replies;                     // guarded by mutex
    std::uint64_t published = 0;         // guarded by mutex
    Written written;                     // guarded by mutex
    bool closing = false;                // guarded by mutex
    bool ended = false;                  // guarded by mutex
  };
  static void run(Shared& shared);

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds exit_wait_;
  std::thread thread_;
};

}  // namespace tesk::core
