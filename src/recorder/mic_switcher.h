#pragma once
// Finding and opening another microphone during a recording, on a thread of its own
// ("tesk-rec-mics"). Each device query is a round trip to the sound server, and opening a
// stream takes several; a slow server would hold up the recorder thread's drain for as
// long, and the capture queues hold only a fraction of a second. So the recorder posts a job
// here, keeps draining the current microphone, and takes the outcome when it is ready: the new
// microphone, already open and delivering, or why there is none.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "log/events.h"
#include "platform/capture_backend.h"
#include "recorder/alignment.h"

namespace tesk::recorder {

// Opens the microphone `name` into a source for the mic track: at `rate` when `keep_rate`,
// else at the device's own rate.
Result<MicSource> open_mic(platform::CaptureBackend& hardware, const std::string& name, bool keep_rate,
                           std::uint32_t rate);

class MicSwitcher {
 public:
  struct Job {
    log::SwitchReason reason = log::SwitchReason::selected;
    std::optional<std::string> requested;  // selected: the device asked for (absent: automatic choice)
    std::string current;                   // the microphone recording now
  };
  struct Outcome {
    log::SwitchReason reason = log::SwitchReason::selected;
    bool not_found = false;           // no device answers the request
    std::optional<MicSource> opened;  // the new microphone, open
    std::optional<Error> open_error;  // the device found could not be opened
    // None of these: the device found is the current one; nothing to do.
  };

  // `hardware` must outlive the switcher; new microphones are opened for a track at `track_rate`.
  MicSwitcher(platform::CaptureBackend& hardware, std::uint32_t track_rate);
  // Waits for a job in progress (a device call), then ends the thread; outcomes not taken are
  // dropped, closing their microphones.
  ~MicSwitcher();
  MicSwitcher(const MicSwitcher&) = delete;
  MicSwitcher& operator=(const MicSwitcher&) = delete;

  // Queues a job; jobs run one after another in order.
  void post(Job job);
  // The oldest finished job's outcome, if any.
  std::optional<Outcome> take();
  // A job is queued or running.
  bool busy() const;

 private:
  void run();
  Outcome perform(const Job& job);

  platform::CaptureBackend& hardware_;
  const std::uint32_t track_rate_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;          // guarded by mutex_
  std::deque<Outcome> outcomes_;  // guarded by mutex_
  bool working_ = false;          // guarded by mutex_
  bool closing_ = false;          // guarded by mutex_
  std::thread thread_;
};

}  // namespace tesk::recorder
