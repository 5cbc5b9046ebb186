// End-to-end: the real tesk-cli against the real tesk-core (simulated hardware, private HOME),
// against a core that never answers, with no core at all, and launching tesk-shell for a start.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "testing/core_process.h"
#include "testing/processes.h"
#include "testing/scenario_file.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tesk::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each poll of the core runs tesk-cli: no need to start one every millisecond.
constexpr milliseconds kPollInterval(50);
// A program run by a test that has not ended by then is killed and reported.
constexpr milliseconds kProgramLimit = seconds(120);

using testing::Ran;

class CliTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  fs::path data = home.path() / "tesk";
  fs::path scenario = home.path() / "scenario.json";

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    testing::write_file(data / "consent-notice.json", R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})");
    fs::permissions(data / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);
    const json hardware = {
        {"default_input", "Built-in Microphone"},
        {"default_output", "Built-in Speakers"},
        {"devices",
         {{{"name", "Built-in Microphone"}, {"signal", {{"type", "sine"}, {"freq_hz", 440}, {"amplitude", 0.3}}}},
          {{"name", "BlackHole 2ch"}, {"transport", "virt"}, {"input_channels", 2}},
          {{"name", "USB Mic"}, {"transport", "usb "}},
          {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
        {"tap", {{"signal", {{"type", "sine"}, {"freq_hz", 220}, {"amplitude", 0.2}}}}}};
    testing::write_scenario(scenario, hardware);
  }
  void TearDown() override { testing::kill_descendants(); }

  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "TESK_AUDIO=sim:" + scenario.string(), "PATH=/usr/bin:/bin"};
  }

  Ran cli(const std::vector<std::string>& args) const { return run(TESK_CLI_PATH, args, env()); }

  static Ran run(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment) {
    return testing::run_program(program, args, environment, kProgramLimit);
  }

  // The core as our child, once tesk-cli sees it running.
  testing::CoreProcess start_core() {
    const testing::CoreCommand command(TESK_CORE_PATH, home.path(), scenario);
    testing::CoreProcess core = testing::CoreProcess::start(command);
    EXPECT_TRUE(testing::wait_until(
        [&] {
          return cli({"status", "--json"}).out.find("\"core_running\":true") != std::string::npos;
        },
        seconds(30), kPollInterval));
    return core;
  }

  json status_json() const {
    const Ran r = cli({"status", "--json"});
    json value = json::parse(r.out, nullptr, false);
    return value.is_object() ? value : json::object();
  }
};

// What never reaches the core: usage errors, the help and the version. None of them may start
// anything, a recording least of all: no shell is launched, nothing is recorded.
TEST_F(CliTest, UsageHelpAndVersionRunNothing) {
  const std::string usage =
      "usage: tesk-cli <start [--mic NAME] | stop | status | list [--limit N] | devices | set-mic <NAME|auto> | "
      "settings | set-mixed-file <on|off> | quit | mcp [config]> [--json]\n"
      "       tesk-cli --help | --version\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;  // what standard output begins with
    std::string err;        // standard error, whole
  };
  const std::string help_start = "usage: tesk-cli <start";
  const Case cases[] = {
      {{}, 64, "", usage},
      {{"help"}, 64, "", "tesk-cli: unknown command \"help\"\n" + usage},
      {{"Status"}, 64, "", "tesk-cli: unknown command \"Status\"\n" + usage},
      {{"--json", "status"}, 64, "", "tesk-cli: unknown option --json\n" + usage},
      {{"mcp", "--json"}, 64, "", "tesk-cli: mcp takes nothing but config\n" + usage},
      {{"set-mixed-file", "ON"}, 64, "", "tesk-cli: set-mixed-file needs on or off\n" + usage},
      {{"start", "--bogus"}, 64, "", "tesk-cli: start: unknown option --bogus\n" + usage},
      {{"start", "--mic"}, 64, "", "tesk-cli: start: --mic needs a microphone name\n" + usage},
      {{"start", "-m", "USB Mic"}, 64, "", "tesk-cli: start: unknown option -m\n" + usage},
      {{"list", "--limit", "abc"},
       64,
       "",
       "tesk-cli: list: --limit needs a whole number from 1 up, not \"abc\"\n" + usage},
      {{"list", "--limit", "0"}, 64, "", "tesk-cli: list: --limit needs a whole number from 1 up, not \"0\"\n" + usage},
      {{"list", "--limit"}, 64, "", "tesk-cli: list: --limit needs a whole number from 1 up\n" + usage},
      {{"--help"}, 0, help_start, ""},
      {{"-h"}, 0, help_start, ""},
      {{"start", "--help"}, 0, help_start, ""},
      {{"start", "--mic", "USB Mic", "-h"}, 0, help_start, ""},
      {{"stop", "--bogus", "--help"}, 0, help_start, ""},
      {{"--version"}, 0, "tesk-cli ", ""},
  };
  for (const auto& c : cases) {
    const Ran r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << ::testing::PrintToString(c.args) << r.out;
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // A launched shell and its core would be our children now (we are their subreaper).
  EXPECT_TRUE(testing::children_of(::getpid()).empty()) << "a command that should not run launched tesk-shell";
  EXPECT_FALSE(fs::exists(data / "recordings") && !fs::is_empty(data / "recordings")) << "something was recorded";

  const Ran r = run(TESK_CLI_PATH, {"status"}, {"PATH=/usr/bin:/bin"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("HOME is not set"), std::string::npos) << r.err;
}

TEST_F(CliTest, OfflineAnswersComeFromTheDataDirectory) {
  Ran r = cli({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "offline  (last state: idle)\n");
  const json status = status_json();
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["data"]["core_running"], false);
  EXPECT_EQ(status["data"]["status"], "idle");

  r = cli({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no recordings yet\n");
  r = cli({"devices"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "* Built-in Microphone\n  BlackHole 2ch   (virtual — skipped in automatic mode)\n  USB Mic\n");
  r = cli({"settings"});
  EXPECT_EQ(r.out, "{\n  \"mic_override\": null,\n  \"mixed_file\": true\n}\n");

  for (const auto& args :
       std::vector<std::vector<std::string>>{{"stop"}, {"quit"}, {"set-mic", "auto"}, {"set-mixed-file", "on"}}) {
    r = cli(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, "error: tesk-core is not running\n") << args[0];
  }
  r = cli({"quit", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"tesk-core is not running\"}\n");
}

// With no core and no sound server, the device list says why it is missing instead of printing
// nothing.
TEST_F(CliTest, OfflineDevicesWithoutASoundServer) {
  const std::vector<std::string> environment = {"HOME=" + home.path().string(), "TESK_AUDIO=pulse",
                                                "PULSE_SERVER=unix:" + (home.path() / "no-server").string(),
                                                "PATH=/usr/bin:/bin"};
  Ran r = run(TESK_CLI_PATH, {"devices"}, environment);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: The sound server cannot be reached (")) << r.err;
  r = run(TESK_CLI_PATH, {"devices", "--json"}, environment);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(R"({"ok":false,"error":"The sound server cannot be reached ()")) << r.out;
}

// A TESK_AUDIO value or scenario that cannot work is named as such in the offline device list.
TEST_F(CliTest, OfflineDevicesWithAnInvalidSetting) {
  testing::write_file(home.path() / "broken.json", "{\"devices\": 3}");
  const std::pair<std::string, std::string> cases[] = {
      {"alsa", "TESK_AUDIO=alsa names no audio backend (use pipewire, pulse or sim:/path)"},
      {"sim:" + (home.path() / "broken.json").string(),
       "TESK_AUDIO names an invalid scenario: simulated audio scenario " + (home.path() / "broken.json").string()},
      {"sim:" + (home.path() / "missing.json").string(),
       "TESK_AUDIO names an invalid scenario: simulated audio scenario " + (home.path() / "missing.json").string()},
  };
  for (const auto& [value, message] : cases) {
    const Ran r = run(TESK_CLI_PATH, {"devices"}, {"HOME=" + home.path().string(), "TESK_AUDIO=" + value});
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_TRUE(r.err.starts_with("error: " + message)) << r.err;
  }
}

TEST_F(CliTest, SilentCoreFallsBackToTheLocalAnswer) {
  // A socket that accepts and never answers.
  file::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (data / "tesk.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  const Ran r = cli({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "offline  (last state: idle)\n");
}

TEST_F(CliTest, DrivesARunningCore) {
  testing::CoreProcess core = start_core();
  Ran r = cli({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "idle\nmic:     Built-in Microphone\nsystem:  Built-in Speakers\n");

  r = cli({"set-mixed-file", "off"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"mic_override\": null,\n  \"mixed_file\": false\n}\n");
  r = cli({"set-mic", "USB Mic"});
  EXPECT_EQ(r.out, "mic → USB Mic\n");
  r = cli({"set-mic", "auto", "--json"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"data\":{\"automatic\":true,\"mic\":\"Built-in Microphone\"}}\n");
  r = cli({"set-mic", "Nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  r = cli({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not recording\n");

  r = cli({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("recording → " + (data / "recordings").string())) << r.out;
  const std::string folder =
      r.out.substr(std::string("recording → ").size(), r.out.size() - 1 - std::string("recording → ").size());
  ASSERT_TRUE(testing::wait_until([&] { return status_json().value(json::json_pointer("/data/elapsed_sec"), 0) >= 1; },
                                  seconds(30), kPollInterval));
  r = cli({"status"});
  EXPECT_TRUE(r.out.starts_with("recording  0:0")) << r.out;
  EXPECT_NE(r.out.find("  (" + folder + ")\nmic:     Built-in Microphone\nsystem:  Built-in Speakers\n"),
            std::string::npos)
      << r.out;

  r = cli({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, folder + "\n");
  EXPECT_EQ(r.err, "Original WAV files saved. Combined audio: not made (the combined file is off).\n");
  EXPECT_GT(fs::file_size(fs::path(folder) / "mic.wav"), 44U);
  EXPECT_GT(fs::file_size(fs::path(folder) / "system.wav"), 44U);

  r = cli({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  done      " + folder + "\n"), std::string::npos) << r.out;
  r = cli({"list", "--limit", "1", "--json"});
  EXPECT_NE(r.out.find("\"folder\":\"" + folder + "\""), std::string::npos) << r.out;

  r = cli({"quit"});
  EXPECT_EQ(r.out, "quitting\n");
  EXPECT_TRUE(core.wait_exit(seconds(30)).has_value());
  // With the core gone the recording is still listed, from the data directory.
  r = cli({"list", "--json"});
  EXPECT_NE(r.out.find("\"folder\":\"" + folder + "\""), std::string::npos) << r.out;
}

TEST_F(CliTest, StartLaunchesShellAndCore) {
  Ran r = cli({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("recording → ")) << r.out;
  ASSERT_TRUE(
      testing::wait_until([&] { return status_json().value(json::json_pointer("/data/status"), "") == "recording"; },
                          seconds(30), kPollInterval));
  r = cli({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = cli({"quit"});
  EXPECT_EQ(r.status, 0);
  // The shell stays as long as its core and leaves with it.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        for (pid_t pid : testing::children_of(::getpid())) ::waitpid(pid, nullptr, WNOHANG);
        return testing::children_of(::getpid()).empty();
      },
      seconds(30), kPollInterval));
  EXPECT_FALSE(fs::exists(data / "tesk.sock"));
}

// The launched shell's core cannot run (its data directory is read-only): the start says why,
// in the core's own words, instead of waiting for a socket that never comes.
TEST_F(CliTest, StartSaysWhyTheLaunchedCoreCouldNotRun) {
  // A read-only file system over the data directory, in a mount namespace of this test's own
  // (inherited by the programs it runs). Without the right to make one, the folder's mode
  // stands in for it, which binds every user but root.
  const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("tmpfs", data.c_str(), "tmpfs", MS_RDONLY, "mode=0700") == 0;
  if (!mounted) {
    if (::geteuid() == 0) GTEST_SKIP() << "root without the right to mount: a folder's mode binds nothing";
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const Ran r = cli({"start"});
  if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  fs::permissions(data, fs::perms::owner_all);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.starts_with("error: tesk-shell could not start tesk-core: ")) << r.err;
  EXPECT_EQ(r.err.find("is not running"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(mounted ? "Read-only file system" : "Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("os error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tesk::cli
