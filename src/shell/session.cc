#include "shell/session.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "capture/select_backend.h"
#include "consent/notice.h"
#include "data_store/app_state.h"
#include "data_store/messages.h"
#include "data_store/paths.h"
#include "devices/catalogue.h"
#include "shell/mic_menu.h"
#include "shell/request_worker.h"
#include "shell/status_line.h"
#include "shell/wording.h"

namespace tesk::shell {
namespace {

using Clock = std::chrono::steady_clock;
using cli::Request;
using cli::RequestKind;

constexpr auto kTick = std::chrono::milliseconds(250);
// Above the longest answer the shutdown waits for (a stop: 330 s, mostly the mixdown's 300-second
// budget); a core still running after this is stuck.
constexpr auto kShutdownBound = std::chrono::seconds(360);
constexpr std::string_view kKeysHelp = "keys: r record | s stop | m microphone | q quit | h help";
constexpr std::string_view kAttachedKeysHelp =
    "keys: r record | s stop | m microphone | q leave (tesk-core keeps running) | h help";
constexpr std::string_view kPickPrompt = "microphone number (0 = automatic), Enter to pick, Esc to cancel: ";
constexpr std::size_t kMaxChoiceDigits = 4;
constexpr std::string_view kFailedPrefix = "Recording failed: ";

std::string text_member(const std::optional<nlohmann::json>& data, const char* key, std::string_view fallback) {
  if (data && data->is_object()) {
    const auto it = data->find(key);
    if (it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The line an attached shell leaves with: the core goes on as it is.
std::string left_running(const std::optional<AppState>& state) {
  if (!state) return "tesk-shell: left tesk-core running. Quit it with tesk-cli quit.";
  const bool recording = state->status == "recording" || state->status == "starting";
  return "tesk-shell: left tesk-core running (" + state->status + ")." +
         (recording ? " Stop it with tesk-cli stop, quit it with tesk-cli quit." : " Quit it with tesk-cli quit.");
}

class Session {
 public:
  // `child`: the core this shell started and owns; nothing when attached to someone else's.
  Session(CoreProcess* child, TerminationSignals& signals, const SessionSetup& setup)
      : child_(child), signals_(signals), setup_(setup), keys_fd_(setup.keys_fd) {
    // The state is polled for the view, and by an attached shell also to notice that the core
    // went away; a background shell with its own core needs neither.
    if (setup_.display != nullptr || child_ == nullptr) status_worker_.emplace();
  }

  int run();

 private:
  void introduce();
  void show(std::string_view line);
  void poll_status();
  void take_status();
  void draw();
  [[nodiscard]] std::string failure_note() const;
  void report_failure(const std::string& error, std::string words);
  void release_failure();
  void begin_shutdown(std::string_view why);
  void leave();
  void on_signal(int signal);
  void submit(cli::Request request);
  void on_key(char key);
  void on_pick_key(char key);
  void on_answer(Answer& answer);
  void on_start(const cli::Exchange& exchange);
  void on_stop(const cli::Exchange& exchange);
  void on_devices(const cli::Exchange& exchange);
  void on_set_mic(const cli::Request& request, const cli::Exchange& exchange);
  void on_quit(const cli::Exchange& exchange);
  void read_keys();
  int finish(const ExitStatus& status, bool killed);
  int finish_attached();

  CoreProcess* child_;
  TerminationSignals& signals_;
  const SessionSetup& setup_;
  int keys_fd_;
  // Both after the signals were blocked: their threads inherit the mask. The status polls have
  // a worker of their own, so that a slow request (a stop) never holds up the view.
  RequestWorker worker_;
  std::optional<RequestWorker> status_worker_;
  capture::BackendOnDemand hardware_;  // only for the device list when the core does not answer

  // The core's state as its last status answer gave it; nothing before the first.
  std::optional<AppState> state_;
  std::uint64_t polls_sent_ = 0;
  std::uint64_t polls_answered_ = 0;
  // A refused start or stop, shown once the core's state after it is known, unless that state
  // carries the same text as a failed recording (the failure line shows it then).
  struct HeldFailure {
    std::string error;
    std::string words;
    std::uint64_t after_poll;  // the answers to polls sent after this one are fresh
  };
  std::optional<HeldFailure> held_failure_;
  bool core_gone_ = false;      // attached: the core no longer answers
  bool leaving_ = false;        // attached: the user leaves once the request in progress is answered
  bool shutting_down_ = false;  // own core: it is being stopped
  Clock::time_point shutdown_deadline_{};
  // The microphone list on screen while a number is being typed.
  std::optional<std::vector<devices::InputDevice>> picking_;
  std::string typed_;
};

int Session::run() {
  introduce();
  auto next_tick = Clock::now();
  for (;;) {
    if (child_ != nullptr) {
      if (const auto status = child_->try_wait()) return finish(*status, false);
      if (shutting_down_ && Clock::now() >= shutdown_deadline_) return finish(child_->kill_and_wait(), true);
    }
    take_status();
    for (Answer& answer : worker_.take_answers()) on_answer(answer);
    if (child_ == nullptr && (core_gone_ || (leaving_ && !worker_.busy()))) return finish_attached();

    const auto now = Clock::now();
    if (now >= next_tick) {
      poll_status();
      draw();
      next_tick = now + kTick;
    }

    pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {keys_fd_, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const int timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    if (::poll(fds, keys_fd_ >= 0 ? 2 : 1, timeout) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      while (const auto signal = signals_.next()) {
        if (*signal == SIGWINCH) {
          if (setup_.display != nullptr) setup_.display->resized();
          draw();
        } else {
          on_signal(*signal);
        }
      }
    }
    if (keys_fd_ >= 0 && fds[1].revents != 0) read_keys();
  }
}

void Session::introduce() {
  if (setup_.display == nullptr) return;
  if (child_ != nullptr) {
    show("tesk-core is running (pid " + std::to_string(child_->pid()) + "); data in " + tesk_dir().string());
    show(keys_fd_ >= 0 ? kKeysHelp : "stop with Ctrl-C (the recording is finished first)");
  } else {
    show("Attached to the tesk-core that was already running (data in " + tesk_dir().string() +
         "); leaving keeps it running.");
    show(keys_fd_ >= 0 ? kAttachedKeysHelp : "leave with Ctrl-C (tesk-core keeps running)");
    // An attached shell does not ask for the notice, so it says where the notice is asked.
    if (!consent::require_notice(consent_notice_file())) {
      show(
          "The recording notice has not been accepted, so tesk-core will not record. To read and accept it, quit "
          "tesk-core (tesk-cli quit) and start tesk-shell again.");
    }
  }
}

void Session::show(std::string_view line) {
  if (setup_.display != nullptr) setup_.display->message(line);
}

void Session::poll_status() {
  if (!status_worker_ || status_worker_->busy()) return;
  status_worker_->submit(Request::of(RequestKind::status));
  ++polls_sent_;
}

void Session::take_status() {
  if (!status_worker_) return;
  for (Answer& answer : status_worker_->take_answers()) {
    ++polls_answered_;
    if (!answer.exchange.ok()) {
      // An own core that does not answer is starting or ending (its exit is seen directly); a
      // core that answered before and now has no socket or listener has ended.
      if (child_ == nullptr && answer.exchange.failure().is_absent_core()) core_gone_ = true;
      continue;
    }
    const cli::Response& r = answer.exchange.response();
    if (!r.ok || !r.data) continue;
    if (auto state = AppState::parse(r.data->dump())) state_ = std::move(state);
  }
  if (held_failure_ && polls_answered_ > held_failure_->after_poll) release_failure();
}

std::string Session::failure_note() const {
  if (!state_ || !state_->last_error) return {};
  return std::string(kFailedPrefix) + *state_->last_error;
}

void Session::report_failure(const std::string& error, std::string words) {
  release_failure();
  // The core publishes a failed recording before it answers, so the next poll shows it.
  if (status_worker_) {
    held_failure_ = HeldFailure{error, std::move(words), polls_sent_};
  } else {
    show(words);
  }
}

void Session::release_failure() {
  if (!held_failure_) return;
  if (!state_ || state_->last_error != held_failure_->error) show(held_failure_->words);
  held_failure_.reset();
}

void Session::draw() {
  if (setup_.display == nullptr) return;
  const std::string note = failure_note();
  if (picking_) {
    setup_.display->status(std::string(kPickPrompt) + typed_, note);
    return;
  }
  setup_.display->status(status_line(state_, setup_.display->width()), note);
}

void Session::begin_shutdown(std::string_view why) {
  shutting_down_ = true;
  shutdown_deadline_ = Clock::now() + kShutdownBound;
  picking_.reset();
  // The request being sent finishes first (a stop of the user's own included), then the
  // recording is stopped the normal way (its folder becomes the latest, the finish hook runs)
  // and the core is asked to quit.
  worker_.replace_queue({Request::of(RequestKind::stop), Request::of(RequestKind::quit)});
  const bool idle = state_ && state_->status == "idle";
  show(std::string(why) + (idle ? ": stopping tesk-core."
                                : ": stopping the recording and tesk-core; finishing the files can take a while."));
}

void Session::leave() {
  if (leaving_) return;
  leaving_ = true;
  picking_.reset();
  worker_.replace_queue({});
  if (worker_.busy()) show("Leaving once tesk-core has answered the request in progress; tesk-core keeps running.");
}

void Session::on_signal(int signal) {
  if (child_ == nullptr) return leave();
  if (!shutting_down_) return begin_shutdown(signal_in_words(signal));
  show("Still finishing; tesk-shell ends as soon as tesk-core has stopped.");
}

void Session::read_keys() {
  char keys[64];
  const ssize_t n = file::retry_eintr([&] { return ::read(keys_fd_, keys, sizeof keys); });
  if (n <= 0) {
    keys_fd_ = -1;  // the terminal is gone (a hang-up follows) or unreadable: no more keys
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (shutting_down_ || leaving_) return;
    if (picking_) {
      on_pick_key(keys[i]);
    } else {
      on_key(keys[i]);
    }
  }
}

void Session::submit(cli::Request request) {
  if (worker_.busy()) show("(waiting for tesk-core to answer the request before)");
  worker_.submit(std::move(request));
}

void Session::on_key(char key) {
  switch (key) {
    case 'r':
    case 'R':
      show("Starting a recording...");
      submit(Request::of(RequestKind::start));
      break;
    case 's':
    case 'S':
      show("Stopping; finishing the files can take a while...");
      submit(Request::of(RequestKind::stop));
      break;
    case 'm':
    case 'M': submit(Request::of(RequestKind::devices)); break;
    case 'q':
    case 'Q':
      if (child_ == nullptr) return leave();
      begin_shutdown("Quit");
      break;
    case 'h':
    case 'H':
    case '?': show(child_ != nullptr ? kKeysHelp : kAttachedKeysHelp); break;
    default: break;
  }
}

void Session::on_pick_key(char key) {
  if (key >= '0' && key <= '9') {
    if (typed_.size() < kMaxChoiceDigits) typed_.push_back(key);
  } else if (key == 0x7f || key == '\b') {
    if (!typed_.empty()) typed_.pop_back();
  } else if (key == 0x1b || key == 'q' || key == 'Q') {
    picking_.reset();
    show("Microphone unchanged.");
  } else if (key == '\r' || key == '\n') {
    auto choice = mic_for_choice(typed_, *picking_);
    picking_.reset();
    if (!choice) {
      show(choice.error().message());
    } else {
      Request request = Request::of(RequestKind::set_mic);
      request.mic = std::move(*choice);
      submit(std::move(request));
    }
  }
  draw();
}

void Session::on_answer(Answer& answer) {
  switch (answer.request.kind) {
    case RequestKind::start: return on_start(answer.exchange);
    case RequestKind::stop: return on_stop(answer.exchange);
    case RequestKind::devices: return on_devices(answer.exchange);
    case RequestKind::set_mic: return on_set_mic(answer.request, answer.exchange);
    case RequestKind::quit: return on_quit(answer.exchange);
    default: return;
  }
}

void Session::on_start(const cli::Exchange& exchange) {
  if (!exchange.ok()) return show(no_answer_in_words(exchange.failure()));
  const cli::Response& r = exchange.response();
  if (r.ok) return show("recording \u2192 " + text_member(r.data, "folder", "?"));
  const std::string error = r.error.value_or("unknown error");
  report_failure(error, "Recording did not start: " + error);
}

void Session::on_stop(const cli::Exchange& exchange) {
  if (!exchange.ok()) {
    if (exchange.failure().is_timeout()) {
      return show("stop response timed out; saving may still be in progress. Watch the status line before retrying.");
    }
    return show(no_answer_in_words(exchange.failure()));
  }
  const cli::Response& r = exchange.response();
  if (!r.ok) {
    const std::string error = r.error.value_or("unknown error");
    if (!(shutting_down_ && error == "not recording")) report_failure(error, "Could not stop: " + error);
    return;
  }
  show("Saved: " + text_member(r.data, "folder", "?"));
  show("Original WAV files saved. Combined audio: " +
       mixed_status_text(text_member(r.data, "mixed_status", "unknown")) + ".");
  if (r.data && r.data->is_object()) {
    const auto warnings = r.data->find("warnings");
    if (warnings != r.data->end() && warnings->is_array()) {
      for (const auto& w : *warnings)
        show("warning: " + (w.is_string() ? warning_text(w.get<std::string>()) : std::string("unknown")));
    }
  }
}

void Session::on_devices(const cli::Exchange& exchange) {
  if (shutting_down_ || leaving_) return;
  // Without the core's answer the same catalogue is asked here, so a pick is still possible.
  std::vector<devices::InputDevice> inputs = exchange.ok() && exchange.response().ok && exchange.response().data
                                                 ? inputs_from_answer(*exchange.response().data)
                                                 : devices::list_inputs(hardware_.get());
  show("Microphones:");
  for (const std::string& line : mic_menu_lines(inputs)) show(line);
  picking_ = std::move(inputs);
  typed_.clear();
  draw();
}

void Session::on_set_mic(const cli::Request& request, const cli::Exchange& exchange) {
  if (!exchange.ok()) return show(no_answer_in_words(exchange.failure()));
  const cli::Response& r = exchange.response();
  if (!r.ok) return show(r.error.value_or("unknown error"));
  // The answer names the microphone in use when it was given; during a recording the switch
  // follows a moment later (the status line shows it), so the choice itself is confirmed here.
  show(request.mic ? "Microphone set to " + *request.mic + "." : "Microphone: automatic choice.");
}

void Session::on_quit(const cli::Exchange& exchange) {
  if (exchange.ok() && exchange.response().ok) return;
  // Nobody took the quit: the core is asked by signal, which also finishes a recording.
  if (child_ != nullptr) child_->terminate();
}

int Session::finish(const ExitStatus& status, bool killed) {
  // Answers that arrived just before the end still tell the user where a recording went.
  for (Answer& answer : worker_.take_answers()) {
    if (answer.request.kind == RequestKind::stop) on_answer(answer);
  }
  release_failure();
  if (setup_.display != nullptr) {
    picking_.reset();
    // The record the core wrote last stays on screen (an older one is a previous core's).
    if (auto last = AppState::load(); last && last->updated_at.instant() >= child_->spawned_at())
      state_ = std::move(last);
    draw();
    setup_.display->finish();
  }
  int result = 0;
  if (killed) {
    show("tesk-core did not finish within " + std::to_string(kShutdownBound.count() / 60) +
         " minutes and was killed. See " + log_file().string() + " for details.");
    result = 1;
  } else if (!status.success()) {
    show("tesk-core ended unexpectedly (" + exit_in_words(status) + ").");
    if (setup_.core_errors) {
      if (const std::string errors = setup_.core_errors(); !errors.empty()) show(errors);
    }
    show("See " + log_file().string() + " for details.");
    result = 1;
  } else {
    show(shutting_down_ ? "tesk-core has stopped." : "tesk-core has quit.");
  }
  return result;
}

int Session::finish_attached() {
  // What a gone core could not answer needs no word; what it did answer (a stop) still counts.
  for (Answer& answer : worker_.take_answers()) {
    if (!core_gone_ || answer.exchange.ok()) on_answer(answer);
  }
  release_failure();
  if (setup_.display != nullptr) {
    picking_.reset();
    if (!core_gone_) draw();  // a gone core's last state stays as it was shown
    setup_.display->finish();
  }
  show(core_gone_ ? "tesk-core is no longer running (it was quit or ended elsewhere); tesk-shell ends."
                  : left_running(state_));
  return 0;
}

}  // namespace

int run_session(CoreProcess& core, TerminationSignals& signals, const SessionSetup& setup) {
  Session session(&core, signals, setup);
  return session.run();
}

int run_attached(TerminationSignals& signals, const SessionSetup& setup) {
  Session session(nullptr, signals, setup);
  return session.run();
}

}  // namespace tesk::shell
