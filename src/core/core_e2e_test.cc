// End-to-end: the real tesk-core with a private HOME and the simulated hardware, driven over its
// socket the way clients drive it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "data_store/app_state.h"
#include "data_store/meta.h"
#include "testing/core_process.h"
#include "testing/file_size_limit.h"
#include "testing/processes.h"
#include "testing/scenario_file.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wav_file.h"

namespace tesk::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

json hardware(json mic_extra = json::object(), json tap = json::object()) {
  json mic = {{"name", "Built-in Microphone"}, {"buffer_frames", 480}};
  mic.update(mic_extra);
  return {{"default_input", "Built-in Microphone"},
          {"default_output", "Built-in Speakers"},
          {"devices",
           {mic, {{"name", "USB Mic"}, {"transport", "usb "}}, {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
          {"tap", tap}};
}

// A connection to the core's socket whose failures fail the test.
class Client {
 public:
  explicit Client(const fs::path& socket) : socket_(socket) {}
  explicit Client(testing::SocketClient connected) : socket_(std::move(connected)) {}
  bool connected() const { return socket_.connected(); }
  // A read that waits longer than `timeout` ends as if the connection had closed.
  void set_receive_timeout(std::chrono::seconds timeout) { ASSERT_TRUE(socket_.set_receive_timeout(timeout)); }

  void send_raw(const std::string& bytes) { ASSERT_TRUE(socket_.send_raw(bytes)); }
  // The next response line, or "" when the connection ends.
  std::string read_line() { return socket_.read_line().value_or(""); }
  json request(const json& r) {
    send_raw(r.dump() + "\n");
    const std::string line = read_line();
    EXPECT_FALSE(line.empty()) << "no answer to " << r;
    return line.empty() ? json() : json::parse(line);
  }

 private:
  testing::SocketClient socket_;
};

// The core's status, polled until `done` accepts it; false if it never does within 15 s.
bool wait_for_status(Client& c, const std::function<bool(const json&)>& done) {
  return testing::wait_until(
      [&] {
        return done(c.request({{"cmd", "status"}}).value("data", json::object()));
      },
      seconds(15), milliseconds(10));
}

// Waits until the core shows a recording whose microphone level is above `level`: audio is
// flowing into it.
bool wait_for_mic_level(Client& c, double level) {
  return wait_for_status(c, [&](const json& s) {
    return s.value("status", "") == "recording" && s.value(json::json_pointer("/mic/level"), 0.0) > level;
  });
}

// A private HOME with an accepted recording notice, a scenario file, and cores started in it.
class CoreTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  fs::path data = home.path() / "tesk";
  fs::path scenario = home.path() / "scenario.json";
  std::vector<testing::CoreProcess> started_;  // killed and reaped when the test ends

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphaned cores come back to us
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    accept_notice();
    use(hardware());
  }
  void TearDown() override { started_.clear(); }

  void accept_notice() {
    testing::write_file(data / "consent-notice.json", R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})");
    fs::permissions(data / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void use(const json& hw) { testing::write_scenario(scenario, hw); }

  // Starts tesk-core as a child of a fresh intermediate process (the "shell") when `shell` is
  // set, else as our own child. Returns the core's pid (and the shell's in *shell).
  pid_t start_core(pid_t* shell = nullptr) {
    const testing::CoreCommand command(TESK_CORE_PATH, home.path(), scenario);
    if (!shell) return started_.emplace_back(testing::CoreProcess::start(command)).pid();
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t core = ::fork();
      if (core == 0) command.exec();
      (void)!::write(pipefd[1], &core, sizeof core);
      for (;;) ::pause();
    }
    pid_t core = 0;
    EXPECT_EQ(::read(pipefd[0], &core, sizeof core), static_cast<ssize_t>(sizeof core));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    *shell = middle;
    started_.emplace_back(core);
    started_.emplace_back(middle);
    return core;
  }

  // The environment a core started by hand gets: this HOME and the simulated hardware.
  std::vector<std::string> core_environment() const {
    return {"HOME=" + home.path().string(), "TESK_AUDIO=sim:" + scenario.string(), "PATH=/usr/bin:/bin"};
  }

  // Waits for the socket to answer; returns a connected client.
  Client connect() {
    auto c = testing::connect_when_listening(data / "tesk.sock", seconds(15), milliseconds(20));
    if (!c) {
      ADD_FAILURE() << "the core's socket never answered";
      return Client(data / "tesk.sock");
    }
    return Client(std::move(*c));
  }

  // The exit status of `pid`, waiting at most `timeout`; -1 if it did not exit.
  int wait_exit(pid_t pid, std::chrono::milliseconds timeout = milliseconds(15000)) {
    const auto started = std::find_if(started_.begin(), started_.end(), [&](const auto& p) { return p.pid() == pid; });
    if (started == started_.end()) return -1;
    const auto status = started->wait_exit(timeout);
    if (status) started_.erase(started);
    return status.value_or(-1);
  }
};

TEST_F(CoreTest, StatusShapeAndPipelinedRequests) {
  start_core();
  Client c = connect();
  c.send_raw("{\"cmd\":\"status\"}\n{\"cmd\":\"settings\"}\r\n");
  const std::string status = c.read_line();
  EXPECT_TRUE(status.starts_with(
      R"({"ok":true,"data":{"core_running":true,"elapsed_sec":0,"mic":{"device":"Built-in Microphone","level":0.0,"level_ok":true},"status":"idle","system":{"device":"Built-in Speakers","level":0.0},"updated_at":")"))
      << status;
  EXPECT_EQ(c.read_line(), R"({"ok":true,"data":{"mic_override":null,"mixed_file":true}})");
  EXPECT_EQ(c.request({{"cmd", "devices"}}),
            json::parse(R"({"ok":true,"data":[{"is_default":true,"is_virtual":false,"name":"Built-in Microphone"},
                          {"is_default":false,"is_virtual":false,"name":"USB Mic"}]})"));
  EXPECT_EQ(c.request({{"cmd", "list"}}), json::parse(R"({"ok":true,"data":[]})"));
}

TEST_F(CoreTest, Refusals) {
  start_core();
  Client c = connect();
  const auto error_of = [&](const json& r) { return c.request(r).value("error", std::string("<no error>")); };
  EXPECT_EQ(error_of({{"cmd", "stop"}}), "not recording");
  EXPECT_EQ(error_of({{"cmd", "start"}, {"mic", "usb mic"}}),
            "\u201Cusb mic\u201D isn't connected. Pick another microphone (tesk-cli set-mic NAME, or m in tesk-shell) "
            "or switch to Auto (tesk-cli set-mic auto).");
  EXPECT_EQ(error_of({{"cmd", "set_mic"}, {"mic", "Nope"}}),
            "\u201CNope\u201D isn't connected. Pick another microphone (tesk-cli set-mic NAME, or m in tesk-shell) or "
            "switch to Auto (tesk-cli set-mic auto).");
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_EQ(c.request({{"cmd", "set_mic"}}),
            json::parse(R"({"ok":true,"data":{"automatic":true,"mic":"Built-in Microphone"}})"));

  fs::remove(data / "consent-notice.json");
  EXPECT_EQ(error_of({{"cmd", "start"}}), "recording notice not accepted. Run tesk-shell and accept it first.");
  accept_notice();

  use({{"devices", {{{"name", "Built-in Speakers"}, {"input_channels", 0}}}}});
  EXPECT_EQ(error_of({{"cmd", "start"}}), "No microphone found. Connect a microphone or headset and try again.");
  EXPECT_EQ(c.request({{"cmd", "set_mic"}}),
            json::parse(R"({"ok":true,"data":{"automatic":true,"mic":"No microphone"}})"));

  EXPECT_TRUE(error_of(json::object()).starts_with("bad request: missing field `cmd`"));
  EXPECT_EQ(c.request({{"cmd", "set_mixed_file"}, {"enabled", false}}),
            json::parse(R"({"ok":true,"data":{"mic_override":null,"mixed_file":false}})"));
}

// A sound server that is not running is named as such: no "No microphone found", no empty list.
TEST_F(CoreTest, WithoutASoundServerStartAndDevicesSaySo) {
  const testing::CoreCommand command(TESK_CORE_PATH, home.path(), testing::CoreAudio::pulse(),
                                     {"PULSE_SERVER=unix:" + (home.path() / "no-server").string()});
  started_.emplace_back(testing::CoreProcess::start(command));
  Client c = connect();
  for (const json& request :
       {json{{"cmd", "start"}}, json{{"cmd", "start"}, {"mic", "USB Mic"}}, json{{"cmd", "devices"}}}) {
    const json answer = c.request(request);
    EXPECT_EQ(answer.value("ok", true), false) << request;
    const std::string error = answer.value("error", std::string());
    EXPECT_TRUE(error.starts_with("The sound server cannot be reached (")) << error;
    EXPECT_TRUE(error.ends_with("). Check that PipeWire or PulseAudio is running.")) << error;
  }
  EXPECT_EQ(c.request({{"cmd", "status"}}).at("data").at("status"), "idle");
}

// A scenario that cannot be read or parsed is an invalid TESK_AUDIO setting, not a machine without
// microphones; once it is valid again the core records from it.
TEST_F(CoreTest, AnInvalidScenarioIsNamedAsSuch) {
  start_core();
  Client c = connect();
  const struct {
    const char* what;
    const char* text;  // nullptr: no file at all
    const char* reason;
  } cases[] = {
      {"not JSON", "{\"devices\": [", "not valid JSON"},
      {"a device without a name", R"({"devices": [{"input_channels": 1}]})", "name"},
      {"no file", nullptr, "cannot read"},
  };
  const std::string prefix = "TESK_AUDIO names an invalid scenario: simulated audio scenario " + scenario.string();
  for (const auto& k : cases) {
    if (k.text != nullptr) {
      testing::write_file(scenario, k.text);
    } else {
      fs::remove(scenario);
    }
    for (const json& request : {json{{"cmd", "start"}}, json{{"cmd", "devices"}}}) {
      const json answer = c.request(request);
      EXPECT_EQ(answer.value("ok", true), false) << k.what << " " << request;
      const std::string error = answer.value("error", std::string());
      EXPECT_TRUE(error.starts_with(prefix)) << k.what << ": " << error;
      EXPECT_NE(error.find(k.reason), std::string::npos) << k.what << ": " << error;
    }
  }
  use(hardware());
  EXPECT_EQ(c.request({{"cmd", "devices"}}).value("ok", false), true);
}

TEST_F(CoreTest, StartRecordAndStop) {
  start_core();
  Client c = connect();
  const json started = c.request({{"cmd", "start"}, {"mic", "USB Mic"}});
  ASSERT_TRUE(started.value("ok", false)) << started;
  const std::string folder = started["data"]["folder"];
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(c.request({{"cmd", "settings"}})["data"]["mic_override"], "USB Mic");
  EXPECT_EQ(c.request({{"cmd", "start"}})["error"], "already recording or starting");

  ASSERT_TRUE(wait_for_mic_level(c, 0.2));
  const json status = c.request({{"cmd", "status"}})["data"];
  EXPECT_EQ(status["status"], "recording");
  EXPECT_EQ(status["folder"], folder);
  EXPECT_EQ(status["mic"]["device"], "USB Mic");
  EXPECT_GT(status["mic"]["level"].get<double>(), 0.2);

  const json stopped = c.request({{"cmd", "stop"}});
  ASSERT_TRUE(stopped.value("ok", false)) << stopped;
  EXPECT_EQ(stopped["data"]["folder"], folder);
  EXPECT_EQ(stopped["data"]["status"], "done");
  EXPECT_EQ(c.request({{"cmd", "stop"}})["error"], "not recording");
  EXPECT_EQ(c.request({{"cmd", "status"}})["data"]["status"], "idle");
  EXPECT_EQ(fs::read_symlink(data / "recordings" / "latest").filename(), fs::path(folder).filename());
  EXPECT_TRUE(fs::exists(fs::path(folder) / "mic.wav"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "mixed.m4a"));
  EXPECT_EQ(c.request({{"cmd", "list"}})["data"].size(), 1U);
}

TEST_F(CoreTest, FailedStartIsReportedAndShown) {
  use(hardware({{"signal", {{"type", "zeros"}}}}));  // a physical microphone sending digital silence
  start_core();
  Client c = connect();
  const std::string silence =
      "The microphone is sending only digital silence. Unmute it and check its input level in the sound settings "
      "(pactl set-source-mute @DEFAULT_SOURCE@ 0 or wpctl set-mute @DEFAULT_AUDIO_SOURCE@ 0 unmutes the default "
      "microphone), then try again.";
  EXPECT_EQ(c.request({{"cmd", "start"}})["error"], silence);
  const json status = c.request({{"cmd", "status"}})["data"];
  EXPECT_EQ(status["status"], "idle");
  EXPECT_EQ(status["last_error"], silence);
}

TEST_F(CoreTest, FinishedRecordingRunsTheHook) {
  testing::write_file(data / "on-finish", "#!/bin/sh\necho \"$1\" > hook-ran\n");
  fs::permissions(data / "on-finish", fs::perms::owner_all);
  start_core();
  Client c = connect();
  const std::string folder = c.request({{"cmd", "start"}})["data"]["folder"];
  ASSERT_TRUE(wait_for_mic_level(c, 0.0));
  ASSERT_TRUE(c.request({{"cmd", "stop"}}).value("ok", false));
  // The hook writes its file in steps: wait for the whole line.
  const fs::path ran = fs::path(folder) / "hook-ran";
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(ran) && testing::read_file(ran) == folder + "\n"; }))
      << (fs::exists(ran) ? testing::read_file(ran) : "no hook-ran");
}

TEST_F(CoreTest, StopDuringStartCancelsIt) {
  use(hardware({{"signal", {{"type", "none"}}}}));  // the 1.5 s microphone check runs to its end
  start_core();
  Client starter = connect();
  Client stopper = connect();
  starter.send_raw(R"({"cmd":"start"})"
                   "\n");
  ASSERT_TRUE(wait_for_status(stopper, [](const json& s) { return s.value("status", "") == "starting"; }));
  const json stopped = stopper.request({{"cmd", "stop"}});
  const json started = json::parse(starter.read_line());
  EXPECT_EQ(started["error"], "recording start cancelled");
  ASSERT_TRUE(stopped.value("ok", false)) << stopped;
  const std::string folder = stopped["data"]["folder"];
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(stopper.request({{"cmd", "status"}})["data"]["status"], "idle");
}

TEST_F(CoreTest, SecondStopIsRefusedWhileTheFirstRuns) {
  start_core();
  Client first = connect();
  Client second = connect();
  ASSERT_TRUE(first.request({{"cmd", "start"}}).value("ok", false));
  ASSERT_TRUE(wait_for_mic_level(second, 0.0));
  first.send_raw(R"({"cmd":"stop"})"
                 "\n");
  // The first stop has reached the core once it shows "stopping" (the mixdown keeps it there).
  std::string shown;
  ASSERT_TRUE(wait_for_status(second, [&](const json& s) { return (shown = s.value("status", "")) != "recording"; }));
  ASSERT_EQ(shown, "stopping");
  EXPECT_EQ(second.request({{"cmd", "stop"}})["error"], "stop already in progress");
  const json stopped = json::parse(first.read_line());
  EXPECT_EQ(stopped["data"]["status"], "done");
}

TEST_F(CoreTest, ClientGoneDuringStopDoesNotPreventIt) {
  start_core();
  std::string folder;
  {
    Client c = connect();
    folder = c.request({{"cmd", "start"}})["data"]["folder"];
    ASSERT_TRUE(wait_for_mic_level(c, 0.0));
    c.send_raw(R"({"cmd":"stop"})"
               "\n");
  }
  Client d = connect();
  ASSERT_TRUE(testing::wait_until([&] { return d.request({{"cmd", "status"}})["data"]["status"] == "idle"; }));
  EXPECT_EQ(json::parse(testing::read_file(fs::path(folder) / "meta.json"))["status"], "done");
}

TEST_F(CoreTest, StartThatNeverBeginsIsCancelledAfterTheDeadline) {
  use(hardware(json::object(), {{"create_delay_ms", 28000}}));  // a stuck audio service
  start_core();
  Client c = connect();
  const auto asked = std::chrono::steady_clock::now();
  const json started = c.request({{"cmd", "start"}});
  EXPECT_EQ(started["error"], "recording start timed out and was cancelled");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, seconds(24));
  EXPECT_EQ(c.request({{"cmd", "status"}})["data"]["status"], "stopping");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return c.request({{"cmd", "status"}})["data"]["status"] == "idle";
      },
      seconds(20)));
  EXPECT_EQ(c.request({{"cmd", "status"}})["data"]["last_error"], "Recording didn't start in time. Try again.");
}

TEST_F(CoreTest, ShellGoneDuringARecording) {
  pid_t shell = 0;
  const pid_t core = start_core(&shell);
  Client c = connect();
  const std::string folder = c.request({{"cmd", "start"}})["data"]["folder"];
  ASSERT_TRUE(wait_for_mic_level(c, 0.0));
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  EXPECT_EQ(wait_exit(core), 0);
  EXPECT_EQ(json::parse(testing::read_file(fs::path(folder) / "meta.json"))["status"], "done");
  EXPECT_FALSE(fs::exists(data / "tesk.sock"));
  EXPECT_FALSE(fs::exists(data / "recordings" / "latest"));
  EXPECT_NE(testing::read_file(data / "tesk.log").find("shell_gone_exiting"), std::string::npos);
}

TEST_F(CoreTest, TerminationSignalFinalizesTheRecording) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const pid_t core = start_core();
    Client c = connect();
    const json started = c.request({{"cmd", "start"}});
    ASSERT_TRUE(started.value("ok", false)) << started;
    const std::string folder = started["data"]["folder"];
    ASSERT_TRUE(wait_for_mic_level(c, 0.0));
    ::kill(core, signal);
    EXPECT_EQ(wait_exit(core), 0);
    const json meta = json::parse(testing::read_file(fs::path(folder) / "meta.json"));
    EXPECT_EQ(meta["status"], "done");
    EXPECT_GT(fs::file_size(fs::path(folder) / "mic.wav"), 44U);
    EXPECT_FALSE(fs::exists(data / "tesk.sock"));
    EXPECT_EQ(AppState::parse(testing::read_file(data / "state.json"))->status, "idle");
  }
}

TEST_F(CoreTest, SecondCoreLeavesTheFirstAlone) {
  const pid_t first = start_core();
  Client c = connect();
  // Whoever started the second one is told why it ended at once.
  const testing::Ran second = testing::run_program(TESK_CORE_PATH, {}, core_environment(), milliseconds(30000));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("tesk-core: another tesk-core is already running for this user"), std::string::npos)
      << second.err;
  EXPECT_EQ(c.request({{"cmd", "status"}})["data"]["core_running"], true);
  EXPECT_NE(testing::read_file(data / "tesk.log").find("another_core_is_running"), std::string::npos);
  EXPECT_EQ(c.request({{"cmd", "quit"}}), json::parse(R"({"ok":true,"data":{"quitting":true}})"));
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_FALSE(fs::exists(data / "tesk.sock"));
}

// The socket file removed under a running core (a clean-up, a mistaken rm): the core puts it
// back, and clients reach it again without restarting it.
TEST_F(CoreTest, ARemovedSocketFileIsPutBack) {
  start_core();
  Client c = connect();
  fs::remove(data / "tesk.sock");
  Client again = connect();
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(again.request({{"cmd", "status"}})["ok"], true);
  // The connection open before still works.
  EXPECT_EQ(c.request({{"cmd", "status"}})["ok"], true);
  // Replaced by a plain file: put back too.
  fs::remove(data / "tesk.sock");
  testing::write_file(data / "tesk.sock", "");
  Client third = connect();
  ASSERT_TRUE(third.connected());
  EXPECT_EQ(third.request({{"cmd", "quit"}})["ok"], true);
}

// Any argument is a request the service does not take: it prints and ends without starting.
TEST_F(CoreTest, ArgumentsNeverStartTheService) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;
    std::string err_start;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: tesk-core [--help | --version]\n", ""},
      {{"-h"}, 0, "usage: tesk-core", ""},
      {{"--version"}, 0, "tesk-core ", ""},
      {{"--bogus"}, 64, "", "tesk-core: takes no arguments (got \"--bogus\")\nusage: tesk-core"},
      {{"start"}, 64, "", "tesk-core: takes no arguments (got \"start\")\n"},
      {{"--help", "more"}, 64, "", "tesk-core: takes no arguments (got \"--help\")\n"},
  };
  for (const auto& c : cases) {
    const testing::Ran r = testing::run_program(TESK_CORE_PATH, c.args, core_environment(), milliseconds(30000));
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << ::testing::PrintToString(c.args) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << ::testing::PrintToString(c.args) << r.err;
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_FALSE(fs::exists(data / "tesk.log")) << "the service started";
  EXPECT_FALSE(fs::exists(data / "tesk.sock")) << "the service started";
}

// The answer to quit is settled just before the core exits; it must still reach the client, every
// time, not only when the ipc thread happens to write it before the process ends.
TEST_F(CoreTest, AnswersSettledAtExitReachTheirClients) {
  for (int round = 0; round < 8; ++round) {
    const pid_t core = start_core();
    Client c = connect();
    ASSERT_EQ(c.request({{"cmd", "quit"}}), json::parse(R"({"ok":true,"data":{"quitting":true}})"))
        << "round " << round;
    EXPECT_EQ(wait_exit(core), 0);
  }
}

TEST_F(CoreTest, StateFileIsAlwaysValidWhileRecording) {
  start_core();
  Client c = connect();
  ASSERT_TRUE(c.request({{"cmd", "start"}}).value("ok", false));
  int reads = 0;
  const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    const auto state = AppState::parse(testing::read_file(data / "state.json"));
    ASSERT_TRUE(state.has_value()) << "after " << reads << " reads";
    ++reads;
  }
  EXPECT_GT(reads, 100);
  EXPECT_TRUE(c.request({{"cmd", "stop"}}).value("ok", false));
}

TEST_F(CoreTest, BadInputNeitherCrashesNorBlocks) {
  const pid_t core = start_core();
  Client good = connect();
  {
    Client bad = connect();
    bad.send_raw("{\"cmd\":\"st\xff\"}\n");  // invalid UTF-8: closed without an answer
    EXPECT_EQ(bad.read_line(), "");
  }
  {
    Client garbage = connect();
    EXPECT_TRUE(garbage.request(json("x"))["error"].get<std::string>().starts_with("bad request: "));
    garbage.send_raw("\n");
    EXPECT_TRUE(json::parse(garbage.read_line())["error"].get<std::string>().starts_with("bad request: "));
  }
  for (int i = 0; i < 300; ++i) Client dropped(data / "tesk.sock");
  EXPECT_EQ(good.request({{"cmd", "status"}})["data"]["core_running"], true);
  EXPECT_EQ(::kill(core, 0), 0);
}

// The shell goes away at a random moment of a start. Whatever the start is doing, even waiting in
// a device call that never returns, the core ends promptly and leaves either no recording or a
// finished one.
TEST_F(CoreTest, ShellGoneAtAnyMomentOfAStartEndsTheCore) {
  struct Case {
    const char* what;
    json hardware;
    int window_ms;  // kill moments are drawn from [0, window_ms)
  };
  const Case cases[] = {
      {"system audio open that does not return", hardware(json::object(), {{"create_delay_ms", 600000}}), 1500},
      // The 1.5 s microphone check, then the recording begins: kills fall before and after it.
      {"microphone check", hardware({{"signal", {{"type", "none"}}}}), 2500},
  };
  const char* seed_text = std::getenv("TESK_TEST_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE("TESK_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (const Case& c : cases) {
    std::uniform_int_distribution<int> moment(0, c.window_ms - 1);
    for (int round = 0; round < 4; ++round) {
      const int kill_after = moment(random);
      SCOPED_TRACE(std::string(c.what) + ", shell killed after " + std::to_string(kill_after) + " ms");
      use(c.hardware);
      pid_t shell = 0;
      const pid_t core = start_core(&shell);
      Client starter = connect();
      starter.send_raw(R"({"cmd":"start"})"
                       "\n");
      std::this_thread::sleep_for(milliseconds(kill_after));  // the moment of the kill, not a wait
      ::kill(shell, SIGKILL);
      ASSERT_EQ(wait_exit(shell), 128 + SIGKILL);
      ASSERT_EQ(wait_exit(core, seconds(60)), 0) << "the core did not end";
      EXPECT_FALSE(fs::exists(data / "tesk.sock"));
      for (const auto& entry : fs::directory_iterator(data / "recordings")) {
        if (entry.path().filename() == "latest") continue;
        const auto meta = Meta::load(entry.path());
        ASSERT_TRUE(meta) << entry.path() << " was left without a finished record";
        EXPECT_EQ(meta->status, RecordingStatus::done) << entry.path();
        fs::remove_all(entry.path());
      }
    }
  }
}

// While the core shuts down, new requests are refused at once instead of waiting for it.
TEST_F(CoreTest, RequestsDuringShutdownAreRefusedAtOnce) {
  use(hardware(json::object(), {{"create_delay_ms", 600000}}));  // the start waits in a device call for good
  const pid_t core = start_core();
  Client starter = connect();
  starter.send_raw(R"({"cmd":"start"})"
                   "\n");
  Client quitter = connect();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return quitter.request({{"cmd", "status"}})["data"]["status"] == "starting";
      },
      seconds(20), milliseconds(20)));
  Client late = connect();
  late.set_receive_timeout(seconds(30));
  EXPECT_EQ(quitter.request({{"cmd", "quit"}}), json::parse(R"({"ok":true,"data":{"quitting":true}})"));
  late.send_raw(R"({"cmd":"status"})"
                "\n");
  const std::string answer = late.read_line();  // "" once the core has ended
  if (!answer.empty()) {
    const json refused = json::parse(answer);
    EXPECT_EQ(refused["ok"], false) << answer;
    EXPECT_TRUE(refused["error"] == "app is shutting down" || refused["error"] == "no response") << answer;
  }
  EXPECT_EQ(wait_exit(core, seconds(60)), 0);
  // The cancelled start is gone with the core: no folder is left behind.
  for (const auto& entry : fs::directory_iterator(data / "recordings")) ADD_FAILURE() << entry.path() << " left behind";
}

// A small file system over the recordings folder, in a mount namespace of this test process (the
// cores it starts share it), so the disk can really run full. Where mounting is not allowed, a
// cap on file sizes stands in: writes past it fail like those on a full disk.
class SmallRecordingsDisk {
 public:
  SmallRecordingsDisk(const fs::path& recordings, std::size_t bytes) : recordings_(recordings) {
    fs::create_directories(recordings);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", recordings.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) cap_.emplace(bytes);  // inherited by the cores started from here on
  }
  ~SmallRecordingsDisk() {
    if (mounted_) ::umount2(recordings_.c_str(), MNT_DETACH);
  }
  SmallRecordingsDisk(const SmallRecordingsDisk&) = delete;
  SmallRecordingsDisk& operator=(const SmallRecordingsDisk&) = delete;
  // Whether the disk itself is small (else each file is capped, and the disk never fills).
  bool mounted() const { return mounted_; }
  // The error text of a write to `folder` that no longer fits.
  std::string error(const fs::path& folder) const {
    return mounted_ ? "The disk is full: nothing more could be written to " + folder.string() +
                          ". Free some space, then start again."
                    : "File too large (os error 27)";
  }

 private:
  fs::path recordings_;
  bool mounted_ = false;
  std::optional<testing::FileSizeLimit> cap_;
};

// The disk fills up during a recording: the recording ends through the failure path with the
// reason in its record and the core's state, what was written stays readable, and the core goes
// on serving.
TEST_F(CoreTest, FullDiskEndsTheRecordingAndKeepsWhatWasWritten) {
  SmallRecordingsDisk disk(data / "recordings", 400 * 1024);  // about two seconds of both tracks
  start_core();
  Client c = connect();
  const json started = c.request({{"cmd", "start"}});
  ASSERT_TRUE(started.value("ok", false)) << started;
  const fs::path folder = started["data"]["folder"].get<std::string>();
  json status;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        status = c.request({{"cmd", "status"}})["data"];
        return status["status"] == "idle";
      },
      seconds(60), milliseconds(50)));
  EXPECT_EQ(status["last_error"], disk.error(folder));

  const auto meta = Meta::load(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, RecordingStatus::failed);
  EXPECT_EQ(meta->warnings, std::vector<std::string>{"failed: " + disk.error(folder)});
  for (const char* track : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(track);
    const auto wav = testing::read_wav(folder / track);
    EXPECT_GT(wav.samples.size(), 48000U / 2) << "the audio written before the disk was full is kept";
    EXPECT_EQ(wav.data_size, wav.samples.size() * 2) << "the header describes every sample the file holds";
  }

  // Still serving, and saying why nothing records.
  EXPECT_EQ(c.request({{"cmd", "stop"}})["error"], "not recording: the last recording failed: " + disk.error(folder));
  const json list = c.request({{"cmd", "list"}});
  ASSERT_EQ(list["data"].size(), 1U) << list;
  EXPECT_EQ(list["data"][0]["status"], "failed");
  if (!disk.mounted()) return;

  // A start on the full disk fails at once with the reason, leaves no folder behind and goes
  // back to idle.
  const json again = c.request({{"cmd", "start"}});
  ASSERT_FALSE(again.value("ok", true)) << again;
  EXPECT_TRUE(again["error"].get<std::string>().starts_with("The disk is full: ")) << again;
  status = c.request({{"cmd", "status"}})["data"];
  EXPECT_EQ(status["status"], "idle") << status;
  EXPECT_EQ(status["last_error"], again["error"]) << status;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(data / "recordings")) folders.push_back(entry.path());
  EXPECT_EQ(folders, std::vector<fs::path>{folder}) << "a failed start leaves no folder";
}

}  // namespace
}  // namespace tesk::core
