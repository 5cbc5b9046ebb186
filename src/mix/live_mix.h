#pragma once
// LiveMix: the combined file of a recording, made while the recording runs, so that a stop of
// a call of any length leaves only its last moments to mix and convert.
//
// A background thread ("tesk-mix", at a low priority) follows both tracks as the disk writer
// appends to them, mixes every output value whose samples are all on disk already, and pipes
// the mix into a converter that writes "mixed.m4a.part". The values are those the mixdown at
// stop computes (the same readers, the same gain), converted with the coder the stop used to
// use, so the result is the file the stop used to make. The gain
// depends on the peak of the whole mix: the mix is sent at the gain of the peak seen so far;
// when a louder moment changes the gain, the conversion is dropped and started over from the
// beginning once the peak is known up to the end of what is on disk (up to
// MixOptions::max_restarts times). At stop, finish() mixes the rest of the finished
// tracks, lets the converter end and renames the file to "mixed.m4a". Whenever the follow-up
// cannot be used (the converter failed, the gain changed at the very end, too many restarts,
// much of the call still unconverted), finish() falls back to the whole job of write_mixed
// (with its faster coder) in what is left of the budget.
//
// The tracks must only ever grow by appending, as the recorder writes them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "mix/mixdown.h"

namespace tesk::mix {

// The unfinished combined file while the recording runs; renamed to "mixed.m4a" when done.
inline constexpr std::string_view kMixedPart = "mixed.m4a.part";

class LiveMix {
 public:
  // Starts following `mic_name` and `system_name` in `folder`. Nothing here can fail: a
  // follow-up that cannot start leaves the job to finish().
  LiveMix(std::filesystem::path folder, std::string mic_name, std::string system_name, MixOptions options = {});
  // Without finish(): stops the thread, kills the converter and removes "mixed.m4a.part".
  ~LiveMix();
  LiveMix(const LiveMix&) = delete;
  LiveMix& operator=(const LiveMix&) = delete;

  // Once both tracks are finished: completes the combined file within the budget (from this
  // call) and returns "mixed.m4a", or fails with the errors of write_mixed; either way
  // "mixed.m4a.part" and "mixed.wav" are gone afterwards. Only once.
  [[nodiscard]] Result<std::string> finish();

  // How many times the conversion started over while recording (for tests and benchmarks).
  [[nodiscard]] int restarts() const;
  // How many values of the mix the converter has been sent since it last started (for tests
  // and benchmarks).
  [[nodiscard]] std::uint64_t sent() const;
  // True when finish() had to redo the whole job (for tests and benchmarks).
  [[nodiscard]] bool fell_back() const { return fell_back_; }

 private:
  struct Follower;
  void run();
  void stop_thread();

  const std::filesystem::path folder_;
  const std::string mic_name_;
  const std::string system_name_;
  const MixOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};       // set under mutex_; also read by the follow-up's waits
  std::unique_ptr<Follower> follower_;  // the thread's until it ends, then finish()'s
  bool finished_ = false;
  bool fell_back_ = false;
  std::thread thread_;
};

}  // namespace tesk::mix
