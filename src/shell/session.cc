#include "shell/session.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "capture/select_backend.h"
#include "data_store/app_state.h"
#include "data_store/paths.h"
#include "devices/catalogue.h"
#include "shell/mic_menu.h"
#include "shell/request_worker.h"
#include "shell/status_line.h"

namespace tesk::shell {
namespace {

using Clock = std::chrono::steady_clock;
using cli::Request;
using cli::RequestKind;

constexpr auto kTick = std::chrono::milliseconds(250);
// Above the longest answer the shutdown waits for (a stop: 330 s, mostly the mixdown's 300-second
// budget); a core still running after this is stuck.
constexpr auto kShutdownBound = std::chrono::seconds(360);
constexpr std::string_view kHelp = "keys: r record | s stop | m microphone | q quit | h help";
constexpr std::string_view kPickPrompt = "microphone number (0 = automatic), Enter to pick, Esc to cancel: ";
constexpr std::size_t kMaxChoiceDigits = 4;

std::string text_member(const std::optional<nlohmann::json>& data, const char* key, std::string_view fallback) {
  if (data && data->is_object()) {
    const auto it = data->find(key);
    if (it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::string signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

class Session {
 public:
  Session(CoreProcess& core, TerminationSignals& signals, const SessionSetup& setup)
      : core_(core), signals_(signals), setup_(setup), keys_fd_(setup.keys_fd) {}

  int run();

 private:
  void show(std::string_view line);
  void draw();
  void begin_shutdown(std::string_view why);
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
  void show_failure(const cli::Failure& failure);
  void read_keys();
  int finish(const ExitStatus& status, bool killed);

  CoreProcess& core_;
  TerminationSignals& signals_;
  const SessionSetup& setup_;
  int keys_fd_;
  RequestWorker worker_;               // after the signals were blocked: its thread inherits the mask
  capture::BackendOnDemand hardware_;  // only for the device list when the core does not answer

  bool shutting_down_ = false;
  Clock::time_point shutdown_deadline_{};
  // The microphone list on screen while a number is being typed.
  std::optional<std::vector<devices::InputDevice>> picking_;
  std::string typed_;
  // The last failure shown, so the same text from "state.json" is not shown twice.
  std::optional<std::string> last_error_shown_;
};

int Session::run() {
  if (setup_.display != nullptr) {
    show("tesk-core is running (pid " + std::to_string(core_.pid()) + "); data in " + tesk_dir().string());
    show(keys_fd_ >= 0 ? kHelp : "stop with Ctrl-C (the recording is finished first)");
  }
  auto next_draw = Clock::now();
  for (;;) {
    if (const auto status = core_.try_wait()) return finish(*status, false);
    const auto now = Clock::now();
    if (shutting_down_ && now >= shutdown_deadline_) return finish(core_.kill_and_wait(), true);

    for (Answer& answer : worker_.take_answers()) on_answer(answer);
    if (now >= next_draw) {
      draw();
      next_draw = now + kTick;
    }

    pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {keys_fd_, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_draw - Clock::now());
    const int timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    if (::poll(fds, keys_fd_ >= 0 ? 2 : 1, timeout) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      while (const auto signal = signals_.next()) on_signal(*signal);
    }
    if (keys_fd_ >= 0 && fds[1].revents != 0) read_keys();
  }
}

void Session::show(std::string_view line) {
  if (setup_.display != nullptr) setup_.display->message(line);
}

void Session::draw() {
  if (setup_.display == nullptr) return;
  if (picking_) {
    setup_.display->status(std::string(kPickPrompt) + typed_);
    return;
  }
  auto state = AppState::load();
  // Until the core has published, "state.json" may still be a previous core's last word.
  if (state && state->updated_at.instant() < core_.spawned_at()) state.reset();
  if (state && state->last_error && state->last_error != last_error_shown_) {
    last_error_shown_ = state->last_error;
    show(*state->last_error);
  }
  setup_.display->status(status_line(state));
}

void Session::begin_shutdown(std::string_view why) {
  shutting_down_ = true;
  shutdown_deadline_ = Clock::now() + kShutdownBound;
  picking_.reset();
  // The request being sent finishes first (a stop of the user's own included), then the
  // recording is stopped the normal way (its folder becomes the latest, the finish hook runs)
  // and the core is asked to quit.
  worker_.replace_queue({Request::of(RequestKind::stop), Request::of(RequestKind::quit)});
  show(std::string(why) + ": stopping the recording and tesk-core; finishing the files can take a while.");
}

void Session::on_signal(int signal) {
  if (!shutting_down_) return begin_shutdown(signal_name(signal));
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
    if (shutting_down_) return;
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
    case 'Q': begin_shutdown("Quit"); break;
    case 'h':
    case 'H':
    case '?': show(kHelp); break;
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

void Session::show_failure(const cli::Failure& failure) {
  if (failure.is_absent_core()) {
    show("tesk-core is not answering yet; try again in a moment.");
  } else if (failure.is_timeout()) {
    show("tesk-core did not answer in time; it may still be working. Watch the status line before retrying.");
  } else {
    show("No answer from tesk-core: " + failure.message);
  }
}

void Session::on_start(const cli::Exchange& exchange) {
  if (!exchange.ok()) return show_failure(exchange.failure());
  const cli::Response& r = exchange.response();
  if (r.ok) return show("recording \u2192 " + text_member(r.data, "folder", "?"));
  last_error_shown_ = r.error.value_or("unknown error");
  show(*last_error_shown_);
}

void Session::on_stop(const cli::Exchange& exchange) {
  if (!exchange.ok()) {
    if (exchange.failure().is_timeout()) {
      return show("stop response timed out; saving may still be in progress. Watch the status line before retrying.");
    }
    return show_failure(exchange.failure());
  }
  const cli::Response& r = exchange.response();
  if (!r.ok) {
    const std::string error = r.error.value_or("unknown error");
    if (!(shutting_down_ && error == "not recording")) show(error);
    return;
  }
  show("Saved: " + text_member(r.data, "folder", "?"));
  show("Original WAV files saved. Combined audio: " + text_member(r.data, "mixed_status", "unknown") + ".");
  if (r.data && r.data->is_object()) {
    const auto warnings = r.data->find("warnings");
    if (warnings != r.data->end() && warnings->is_array()) {
      for (const auto& w : *warnings)
        show("warning: " + (w.is_string() ? w.get<std::string>() : std::string("unknown")));
    }
  }
}

void Session::on_devices(const cli::Exchange& exchange) {
  if (shutting_down_) return;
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
  if (!exchange.ok()) return show_failure(exchange.failure());
  const cli::Response& r = exchange.response();
  if (!r.ok) return show(r.error.value_or("unknown error"));
  // The answer names the microphone in use when it was given; during a recording the switch
  // follows a moment later (the status line shows it), so the choice itself is confirmed here.
  show(request.mic ? "Microphone set to " + *request.mic + "." : "Microphone: automatic choice.");
}

void Session::on_quit(const cli::Exchange& exchange) {
  if (exchange.ok() && exchange.response().ok) return;
  // Nobody took the quit: the core is asked by signal, which also finishes a recording.
  core_.terminate();
}

int Session::finish(const ExitStatus& status, bool killed) {
  // Answers that arrived just before the end still tell the user where a recording went.
  for (Answer& answer : worker_.take_answers()) {
    if (answer.request.kind == RequestKind::stop) on_answer(answer);
  }
  if (setup_.display != nullptr) {
    picking_.reset();
    draw();  // the state the core wrote last, which stays on screen
    setup_.display->finish();
  }
  int result = 0;
  if (killed) {
    show("tesk-core did not finish within " + std::to_string(kShutdownBound.count() / 60) +
         " minutes and was killed. See " + log_file().string() + " for details.");
    result = 1;
  } else if (!status.success()) {
    show("tesk-core ended unexpectedly (" + status.describe() + ").");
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

}  // namespace

int run_session(CoreProcess& core, TerminationSignals& signals, const SessionSetup& setup) {
  Session session(core, signals, setup);
  return session.run();
}

}  // namespace tesk::shell
