/*
 * Turns client requests and recorder events into changes of one in-memory state, and publishes
 * that state as a record after nearly every change. A start or stop is answered in two steps: the
 * request parks its reply slot in a pending entry, and a later recorder event, or the start
 * deadline, takes the slot out and settles it. Replies that report a changed state travel with the
 * published record, so a client that then reads the file finds what it was told. Existence of the
 * recorder handle decides which commands are allowed and who may change the device names.
 */
#include "core/core_state.h"

#include <algorithm>
#include <memory>

#include "consent/notice.h"
#include "core/queue_event_sink.h"
#include "data_store/app_state.h"
#include "data_store/catalogue.h"
#include "data_store/messages.h"
#include "data_store/meta.h"
#include "data_store/paths.h"
#include "data_store/recording_folder.h"
#include "devices/catalogue.h"
#include "hook/finish_hook.h"
#include "log/events.h"

namespace tesk::core {
namespace {

// Only the newest level and whether there is one at all are read, so this just bounds the queues:
// the fifth push drops the first value.
constexpr std::size_t kLevelHistory = 4;
// The lowest microphone level that counts as sound: 0.01 qualifies, 0.009 does not.
constexpr float kSignalLevel = 0.01F;
constexpr std::string_view kNoMicrophone = "No microphone";

// The match is on the exact name, and the inputs are listed again on every call, so a device
// unplugged since the last call is not found.
bool is_listed(platform::CaptureBackend& hardware, const std::string& name) {
  const auto inputs = devices::list_inputs(hardware);
  return std::any_of(inputs.begin(), inputs.end(), [&](const auto& d) { return d.name == name; });
}

void push_level(std::deque<float>& ring, float level) {
  ring.push_back(level);
  while (ring.size() > kLevelHistory) ring.pop_front();
}

nlohmann::json folder_json(const std::filesystem::path& folder) { return {{"folder", folder.string()}}; }

// A status answer: the state record as written in "state.json", with "core_running".
nlohmann::json status_data(const std::string& record_text) {
  // With exceptions turned off, unreadable text gives a discarded value, which is not an object;
  // the answer then holds "core_running" alone.
  nlohmann::json data = nlohmann::json::parse(record_text, nullptr, false);
  if (!data.is_object()) data = nlohmann::json::object();
  data["core_running"] = true;
  return data;
}

// Ends a pending start or stop; its reply slot, if it has one, is the caller's to answer.
template <class Pending>
std::optional<ReplySlot> take_reply(std::optional<Pending>& pending) {
  // Empty means either that nothing was pending or that the entry had no client waiting, as after
  // a missed start deadline. In both cases nothing is pending afterwards. The slot is moved out
  // first because the reset destroys the entry.
  if (!pending) return std::nullopt;
  std::optional<ReplySlot> reply = std::move(pending->reply);
  pending.reset();
  return reply;
}

}  // namespace

// Members are initialized in the order the class declares them, so options_ is ready when
// state_writer_ reads its two values from it; the options parameter has been moved from by then.
CoreState::CoreState(std::shared_ptr<platform::CaptureBackend> hardware, Settings settings, CoreSender sender,
                     CoreOptions options)
    : hardware_(std::move(hardware)),
      settings_(std::move(settings)),
      queue_sender_(std::move(sender)),
      options_(std::move(options)),
      state_writer_(
          [](const std::string& text) {
            // Runs on the writer's thread, so it captures nothing and touches no member of the
            // state.
            if (auto saved = AppState::save_text(text); !saved) {
              log::state_save_failed(saved.error().message());
              return false;
            }
            return true;
          },
          options_.before_state_write, options_.state_exit_wait) {}

// A null "mic_override" means that no microphone is pinned and the choice is automatic.
nlohmann::json CoreState::settings_json() const {
  return {{"mic_override", settings_.mic_override ? nlohmann::json(*settings_.mic_override) : nlohmann::json(nullptr)},
          {"mixed_file", settings_.mixed_file}};
}

// Commands that fill `response` are answered at the end. start, stop and set_mic take the reply
// slot themselves and leave `response` empty, so the moved-from slot is not used again.
CoreState::Flow CoreState::handle_request(Request request, ReplySlot reply) {
  std::optional<Response> response;
  switch (request.kind) {
    case protocol::Command::start: start(std::move(request.mic), std::move(reply)); break;
    case protocol::Command::stop: stop(std::move(reply)); break;
    case protocol::Command::status: response = status(); break;
    case protocol::Command::list: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& summary : list_recordings(request.limit)) list.push_back(summary.to_json());
      response = Response::success(std::move(list));
      break;
    }
    case protocol::Command::devices: {
      auto list = devices::inputs_json(*hardware_);
      response = list ? Response::success(std::move(list).value()) : Response::failure(list.error().message());
      break;
    }
    case protocol::Command::settings: response = Response::success(settings_json()); break;
    case protocol::Command::set_mixed_file: {
      // The change is made and saved on a copy, so a failed save leaves the settings in memory as
      // they were. A recorder already running is not told of it here.
      Settings changed = settings_;
      changed.mixed_file = request.enabled;
      if (auto saved = changed.save(); !saved) {
        response = Response::failure(saved.error().message());
      } else {
        settings_ = std::move(changed);
        response = Response::success(settings_json());
      }
      break;
    }
    case protocol::Command::set_mic: set_mic(std::move(request.mic), std::move(reply)); break;
    case protocol::Command::quit: response = Response::success({{"quitting", true}}); break;
  }
  if (response) std::move(reply).send(std::move(*response));
  // Quitting only reports Flow::quit; the recorder is left alone until the caller runs shutdown().
  return request.kind == protocol::Command::quit ? Flow::quit : Flow::serve;
}

void CoreState::start(std::optional<std::string> mic, ReplySlot reply) {
  // The handle stays until the recorder's last event is handled, so a start is also refused while
  // a stop is still in progress.
  if (recorder_) return std::move(reply).send(Response::failure("already recording or starting"));
  if (auto notice = consent::require_notice(consent_notice_file()); !notice) {
    return std::move(reply).send(Response::failure(notice.error().message()));
  }
  // The microphone is chosen again when the recording starts; this answers at once when there is
  // none (or no sound server to ask).
  const auto found = devices::find_mic(*hardware_, mic ? mic : settings_.mic_override);
  // Two different failures: an error here means the lookup itself did not work, while an empty
  // result below means it worked and found no usable microphone.
  if (!found) return std::move(reply).send(Response::failure(found.error().message()));
  if (!mic) {
    if (!*found) {
      const auto pinned =
          settings_.mic_override ? std::optional<std::string_view>(*settings_.mic_override) : std::nullopt;
      return std::move(reply).send(Response::failure(mic_unavailable_message(pinned)));
    }
  } else {
    if (!*found) return std::move(reply).send(Response::failure(mic_unavailable_message(*mic)));
    // A microphone named in the request becomes the stored override, so later starts that name
    // none use it too.
    settings_.mic_override = *mic;
    if (auto saved = settings_.save(); !saved) return std::move(reply).send(Response::failure(saved.error().message()));
  }
  // The folder is made after all the checks above, so a refused start leaves no empty folder
  // behind.
  auto folder = new_recording_folder(DateTime::now_local());
  if (!folder) {
    // Kept as well as answered, so that status and a later stop can still give the reason.
    last_error_ = recorder::failure_message(folder.error(), recordings_dir());
    Replies replies;
    replies.emplace_back(std::move(reply), Response::failure(*last_error_));
    return write_state(std::move(replies));
  }

  // The recorder's events go through the queue and are handled on this same thread, so even an
  // immediate Started is seen only after the fields below, pending_start_ included, are set.
  recorder_.emplace(recorder::start(hardware_,
                                    recorder::StartParams{*folder, settings_.mic_override, settings_.mixed_file},
                                    std::make_shared<QueueEventSink>(queue_sender_), options_.recorder));
  started_ = false;
  started_at_.reset();
  mic_levels_.clear();
  system_levels_.clear();
  mic_signal_seen_ = false;
  last_error_.reset();
  // The client is answered when Started, StartCancelled or Failed is handled, or when the deadline
  // passes, 25 seconds from now by default.
  pending_start_ = PendingStart{std::move(reply), *folder, Clock::now() + options_.start_deadline};
  write_state();
}

void CoreState::stop(ReplySlot reply) {
  // There is room for one waiting stop; replacing the entry would lose the first client's slot.
  if (pending_stop_) return std::move(reply).send(Response::failure("stop already in progress"));
  if (!recorder_) {
    // After a failure, the refusal says why nothing is recording.
    return std::move(reply).send(
        Response::failure(last_error_ ? "not recording: the last recording failed: " + *last_error_ : "not recording"));
  }
  // Before Started has been handled there is no recording to finalize as far as this thread knows,
  // so the start is cancelled instead.
  if (started_) {
    recorder_->stop();
  } else {
    recorder_->cancel_start();
  }
  // A start still waiting keeps its own entry: the recorder's closing event then settles both
  // clients. Until that event the published status is "stopping".
  pending_stop_ = PendingStop{std::move(reply), recorder_->folder()};
  write_state();
}

Response CoreState::status() {
  // The answer is what "state.json" holds, or will hold once the write in progress lands:
  // published first unless the last record still shows the current state and is fresh, so
  // clients polling together share one record. It never waits for the disk.
  refresh_state();
  if (published_ && state_writer_.written().ok) {
    // The JSON is made once per published record, and only if the text reads back as a state;
    // write_state() empties it again with each new record.
    if (!published_->answer && AppState::parse(published_->text)) published_->answer = status_data(published_->text);
    if (published_->answer) return Response::success(*published_->answer);
  }
  // The file could not be written lately (a full disk, a read-only folder) or its record does not
  // read back: the file is stale, so the answer is the state as it is now.
  return Response::success(status_data(state_record(DateTime::now_local()).to_record()));
}

void CoreState::set_mic(std::optional<std::string> mic, ReplySlot reply) {
  // No name means automatic choice, which needs no check against the list.
  if (mic && !is_listed(*hardware_, *mic))
    return std::move(reply).send(Response::failure(mic_unavailable_message(*mic)));
  settings_.mic_override = mic;
  if (auto saved = settings_.save(); !saved) return std::move(reply).send(Response::failure(saved.error().message()));
  // Without a recorder the names are looked up now, so the reply carries the new one. With a
  // recorder, mic_name_ waits for its MicChanged event, so the reply can still show the earlier
  // name.
  if (!recorder_) {
    refresh_devices();
  } else {
    recorder_->switch_mic(mic);
  }
  Replies replies;
  replies.emplace_back(std::move(reply),
                       Response::success({{"automatic", !settings_.mic_override.has_value()}, {"mic", mic_name_}}));
  write_state(std::move(replies));
}

// Leaves the pending entries alone, as the closing events still have to answer them.
void CoreState::drop_recorder() {
  recorder_.reset();  // the recorder has sent its last event; this only joins its thread
  started_ = false;
  started_at_.reset();
}

// Replies are collected during the visit and handed over with the new record. A message type
// without a branch here changes nothing but still publishes the state.
void CoreState::handle_event(CoreMessage event) {
  Replies replies;
  std::visit(
      [&](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, recorder::Started>) {
          started_ = true;
          started_at_ = e.started_at;
          mic_name_ = e.mic;
          system_name_ = e.system;
          last_error_.reset();
          if (pending_start_) {
            // Copied first, because take_reply() clears the entry that holds the folder.
            const auto folder = pending_start_->folder;
            if (auto slot = take_reply(pending_start_))
              replies.emplace_back(std::move(*slot), Response::success(folder_json(folder)));
          }
        } else if constexpr (std::is_same_v<T, recorder::Levels>) {
          push_level(mic_levels_, e.mic);
          push_level(system_levels_, e.system);
          // Stays set for the rest of the recording, so later silence does not turn level_ok
          // false.
          if (e.mic >= kSignalLevel) mic_signal_seen_ = true;
        } else if constexpr (std::is_same_v<T, recorder::MicChanged>) {
          mic_name_ = e.mic;
        } else if constexpr (std::is_same_v<T, recorder::Warning>) {
          log::recorder_warning(e.message);
        } else if constexpr (std::is_same_v<T, recorder::Finished>) {
          // Must come before refresh_devices(), which does nothing while a recorder exists.
          drop_recorder();
          pending_start_.reset();  // unanswered: its client gets "no response"
          (void)update_latest_link(e.folder);
          (void)hook::run_finish_hook(e.folder);
          refresh_devices();
          // A recording can also end with no stop waiting; then the metadata is not loaded and
          // nobody is answered.
          if (auto slot = take_reply(pending_stop_)) {
            auto meta = Meta::load(e.folder);
            replies.emplace_back(std::move(*slot),
                                 meta ? Response::success(meta->result(e.folder.string()))
                                      : Response::failure("recording finalized but metadata could not be read"));
          }
        } else if constexpr (std::is_same_v<T, recorder::StartCancelled>) {
          drop_recorder();
          if (auto slot = take_reply(pending_start_)) {
            replies.emplace_back(std::move(*slot), Response::failure("recording start cancelled"));
          }
          // For the client that asked to stop, a cancelled start is a success, while the starting
          // client above gets a failure.
          if (auto slot = take_reply(pending_stop_))
            replies.emplace_back(std::move(*slot), Response::success(folder_json(e.folder)));
          refresh_devices();
        } else if constexpr (std::is_same_v<T, recorder::Failed>) {
          drop_recorder();
          // Remains in the published state, and in the refusal of a stop, until a new start clears
          // it.
          last_error_ = e.message;
          if (auto slot = take_reply(pending_start_))
            replies.emplace_back(std::move(*slot), Response::failure(e.message));
          if (auto slot = take_reply(pending_stop_))
            replies.emplace_back(std::move(*slot), Response::failure(e.message));
          refresh_devices();
        }
      },
      std::move(event));
  write_state(std::move(replies));
}

void CoreState::check_start_deadline() {
  if (!pending_start_ || Clock::now() < pending_start_->deadline) return;
  if (recorder_) {
    // An entry without a slot makes the state read "stopping" and refuses further stops until the
    // recorder's closing event. A stop already waiting keeps its slot and is answered by that
    // event.
    if (!pending_stop_) pending_stop_ = PendingStop{std::nullopt, recorder_->folder()};
    recorder_->cancel_start();
  }
  // Clearing the entry also makes later deadline checks return at once, though the recorder may
  // still be winding down.
  auto slot = take_reply(pending_start_);
  last_error_ = "Recording didn't start in time. Try again.";
  Replies replies;
  if (slot) replies.emplace_back(std::move(*slot), Response::failure("recording start timed out and was cancelled"));
  write_state(std::move(replies));
}

AppState CoreState::state_record(const DateTime& now) const {
  AppState state = AppState::idle(mic_name_, system_name_);
  state.updated_at = now;
  state.last_error = last_error_;
  if (recorder_) {
    state.folder = recorder_->folder().string();
    if (started_) {
      state.status = "recording";
      state.started_at = started_at_;
      if (started_at_) {
        // Whole seconds, rounded down: 12.9 gives 12. If the clock was set back and the difference
        // is negative, 0 is shown, as the cast to unsigned would give a huge number.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now.instant() - started_at_->instant());
        state.elapsed_sec = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
      }
      state.mic.level = mic_levels_.empty() ? 0.0F : mic_levels_.back();
      // No level yet counts as fine; it turns false once levels have arrived and none has reached
      // kSignalLevel.
      state.mic.level_ok = mic_levels_.empty() || mic_signal_seen_;
      state.system.level = system_levels_.empty() ? 0.0F : system_levels_.back();
    } else {
      state.status = "starting";
    }
  }
  // Comes last so that it replaces both "recording" and "starting".
  if (pending_stop_) state.status = "stopping";
  return state;
}

bool CoreState::published_is_current(const DateTime& now) const {
  if (!published_) return false;
  AppState fresh = state_record(now);
  // The stamp differs on each build, so it is evened out before comparing; the elapsed time is
  // left as computed for `now`.
  fresh.updated_at = published_->record.updated_at;
  return fresh == published_->record;
}

void CoreState::write_state(Replies replies) {
  // Taken before the record is built, so its age is never counted too low.
  const auto built_at = Clock::now();
  AppState record = state_record(DateTime::now_local());
  std::string text = record.to_record();
  state_writer_.publish(text, std::move(replies));
  // Replaced without waiting for the write, which is why readers of published_ also check
  // written().ok.
  published_ = Published{std::move(record), std::move(text), built_at, std::nullopt};
}

bool CoreState::wait_state_written(std::chrono::milliseconds timeout) const {
  return state_writer_.wait_written(std::chrono::steady_clock::now() + timeout);
}

// With the default limit of one second, an unchanged record 400 ms old is kept, and one exactly
// 1000 ms old is written again.
void CoreState::refresh_state() {
  // After a failed write every refresh tries again, as the file still shows something else.
  if (published_ && state_writer_.written().ok && Clock::now() - published_->built_at < options_.state_max_age &&
      published_is_current(DateTime::now_local())) {
    return;
  }
  write_state();
}

void CoreState::refresh_devices() {
  // While a recorder exists, its events supply the names, and a lookup here could overwrite them
  // with devices it is not using.
  if (recorder_) return;
  const auto mic = devices::resolve_mic(*hardware_, settings_.mic_override);
  mic_name_ = mic ? mic->name : std::string(kNoMicrophone);
  system_name_ = devices::default_output_name(*hardware_);
}

void CoreState::show_device_text(const std::string& text) {
  mic_name_ = text;
  system_name_ = text;
}

void CoreState::shutdown() {
  if (recorder_) {
    auto handle = std::move(*recorder_);
    recorder_.reset();
    const std::filesystem::path folder = handle.folder();
    // If the cancel is refused, the recording has already begun although its Started event was not
    // handled, so it takes the branch that stops and finalizes.
    if (!started_ && handle.cancel_start()) {
      // A cancelled start holds no audio, and a device call may never return: wait briefly for
      // the recorder to notice, then leave it behind with the exiting process. Its folder is
      // still empty and can be removed here, since the recording can no longer begin.
      if (!std::move(handle).join_until(std::chrono::steady_clock::now() + options_.cancelled_start_wait)) {
        std::error_code ec;
        // Removes an empty directory only; if something is in it, the call fails, and the error is
        // ignored.
        std::filesystem::remove(folder, ec);
      }
    } else {
      // A recording that has begun is stopped and finalized before the process ends.
      handle.stop();
      // Waits without a limit, unlike the cancelled start, since audio is at stake.
      std::move(handle).join();
    }
  }
  started_ = false;
  started_at_.reset();
  // The recorder's last event will not be handled: answer nothing more ("no response") and
  // publish an idle core rather than a stop that would never finish.
  pending_start_.reset();
  pending_stop_.reset();
  // Devices are looked up only once the notice is accepted; otherwise the names stay as they are.
  if (consent::require_notice(consent_notice_file())) refresh_devices();
  write_state();
}

}  // namespace tesk::core
