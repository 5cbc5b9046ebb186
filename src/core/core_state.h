#pragma once
// The core's state and everything the main thread does with it: the nine commands, the seven
// recorder events, the start deadline, and publishing the state to "state.json". Main thread
// only; nothing here is shared.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/date_time.h"
#include "core/core_message.h"
#include "core/state_writer.h"
#include "data_store/app_state.h"
#include "data_store/settings.h"
#include "platform/capture_backend.h"
#include "platform/host_clock.h"
#include "recorder/recorder.h"

namespace tesk::core {

using Clock = platform::UptimeClock;

// A start not answered yet.
struct PendingStart {
  std::optional<ReplySlot> reply;
  std::filesystem::path folder;
  Clock::time_point deadline;
};

// A stop not completed yet (no reply slot when the start deadline caused it).
struct PendingStop {
  std::optional<ReplySlot> reply;
  std::filesystem::path folder;
};

// What a test may change; the product uses the defaults.
struct CoreOptions {
  std::chrono::seconds start_deadline{25};
  // How long a shutdown waits for a cancelled start to end before leaving it behind.
  std::chrono::milliseconds cancelled_start_wait{1000};
  // How long a record in "state.json" that still describes the core serves status answers and
  // the periodic write while recording before it is built and written afresh.
  Clock::duration state_max_age = std::chrono::seconds(1);
  // How long the core's end waits for the last "state.json" write.
  std::chrono::milliseconds state_exit_wait{2000};
  // Runs before each "state.json" write, on the thread that writes it (a test stands in a
  // stalled disk here).
  std::function<void()> before_state_write;
  recorder::RecorderOptions recorder;
};

class CoreState {
 public:
  // `hardware` is shared with every recorder this state starts (see recorder::start).
  CoreState(std::shared_ptr<platform::CaptureBackend> hardware, Settings settings, CoreSender sender,
            CoreOptions options = {});
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  enum class Flow { serve, quit };

  // One command; every reply but start's and stop's is sent at once. `quit` answers and
  // returns Flow::quit.
  Flow handle_request(Request request, ReplySlot reply);
  // One recorder event; replies it decides on are sent after the state file is written.
  void handle_event(CoreMessage event);
  // Cancels a start that has not begun recording within the deadline.
  void check_start_deadline();
  // Publishes the state: status answers show it at once, and "state.json" gets it on the state
  // writer's thread (a failure is logged). `replies` go to their clients once the file shows it.
  void write_state(Replies replies = {});
  // Waits until "state.json" holds everything published, at most `timeout`; false if not.
  bool wait_state_written(std::chrono::milliseconds timeout) const;
  // Publishes unless "state.json" already shows what a new record would (its stamp aside) and
  // its record is younger than the state_max_age option: clients polling status share one write
  // while nothing changes, and the file never falls further behind than that.
  void refresh_state();
  // Re-reads the device names (not while a recorder exists).
  void refresh_devices();
  // Both device names show this text (the recording notice is not accepted).
  void show_device_text(const std::string& text);

  bool started() const { return started_; }
  // The first shutdown steps: stops (or cancels) and waits for a running recorder, then
  // publishes an idle state with fresh device names.
  void shutdown();

 private:
  void start(std::optional<std::string> mic, ReplySlot reply);
  void stop(ReplySlot reply);
  void set_mic(std::optional<std::string> mic, ReplySlot reply);
  Response status();
  void drop_recorder();
  // The record the state file shows for the current state, stamped `now`.
  AppState state_record(const DateTime& now) const;
  // The record last written still describes the core at `now` (its own stamp aside).
  bool published_is_current(const DateTime& now) const;
  nlohmann::json settings_json() const;

  std::optional<PendingStart> pending_start_;
  std::optional<PendingStop> pending_stop_;
  std::string mic_name_;
  std::string system_name_;
  std::deque<float> mic_levels_;
  std::deque<float> system_levels_;
  std::shared_ptr<platform::CaptureBackend> hardware_;
  Settings settings_;
  std::optional<recorder::RecorderHandle> recorder_;
  CoreSender queue_sender_;
  std::optional<std::string> last_error_;
  std::optional<DateTime> started_at_;
  bool started_ = false;
  bool mic_signal_seen_ = false;
  CoreOptions options_;

  // The record last published, kept so a status need not read the file back.
  struct Published {
    AppState record;
    std::string text;                      // the file's content
    Clock::time_point built_at;            // when the record was stamped
    std::optional<nlohmann::json> answer;  // the status data, made on first use
  };
  // Nothing before the first publication.
  std::optional<Published> published_;
  // Declared last: destroyed first, it writes what is still pending.
  StateWriter state_writer_;
};

}  // namespace tesk::core
