// End-to-end: the real tesk-cli against the real tesk-core (simulated hardware, private HOME),
// against a core that never answers, with no core at all, and launching tesk-shell for a start.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "testing/core_process.h"
#include "testing/processes.h"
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

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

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
    testing::write_file(scenario, hardware.dump());
  }
  void TearDown() override { testing::kill_descendants(); }

  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "TESK_AUDIO=sim:" + scenario.string(), "PATH=/usr/bin:/bin"};
  }

  // Runs `program` with `args`, collecting both streams; kills it after `limit`.
  static Ran run_program(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, seconds limit = seconds(120)) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Ran run;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    if (open_fds > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  Ran cli(const std::vector<std::string>& args) const { return run_program(TESK_CLI_PATH, args, env()); }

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

TEST_F(CliTest, UsageAndHome) {
  const std::string usage =
      "usage: tesk <start [--mic NAME] | stop | status | list [--limit N] | devices | set-mic <NAME|auto> | settings | "
      "set-mixed-file <on|off> | quit | mcp [config]> [--json]\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"Status"}, {"--json", "status"}, {"mcp", "--json"}, {"set-mixed-file", "ON"}}) {
    const Ran r = cli(args);
    EXPECT_EQ(r.status, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, usage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  const Ran r = run_program(TESK_CLI_PATH, {"status"}, {"PATH=/usr/bin:/bin"});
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
    EXPECT_EQ(r.err, "error: tesk app is not running\n") << args[0];
  }
  r = cli({"quit", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"tesk app is not running\"}\n");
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
  EXPECT_EQ(r.err, "Original WAV files saved. Combined audio: not_created.\n");
  EXPECT_GT(fs::file_size(fs::path(folder) / "mic.wav"), 44U);
  EXPECT_GT(fs::file_size(fs::path(folder) / "system.wav"), 44U);

  r = cli({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  done      " + folder + "\n"), std::string::npos) << r.out;
  r = cli({"list", "--limit", "0", "--json"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"data\":[]}\n");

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

}  // namespace
}  // namespace tesk::cli
