#pragma once
// The real tesk-core as a child of a test: a private HOME, the hardware of its audio setting (the
// simulated hardware of a scenario file, or the sound server), its standard streams on /dev/null
// or a log file. Stopping, killing and waiting all have deadlines.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/socket_client.h"

namespace tesk::testing {

// The hardware a core runs on: the value of its TESK_AUDIO.
struct CoreAudio {
  // The simulated hardware a scenario file describes (testing/scenario_file.h writes one).
  static CoreAudio sim(const std::filesystem::path& scenario) { return {"sim:" + scenario.string()}; }
  // The PulseAudio server of the environment (PULSE_SERVER and PULSE_COOKIE in `extra_env`).
  static CoreAudio pulse() { return {"pulse"}; }

  std::string setting;
};

// Where the core's output goes, and whether it ends with the test.
struct CoreOutput {
  // Standard output and error appended to this file; empty: /dev/null.
  std::filesystem::path log;
  // Killed when the test process dies, even when it crashes before cleaning up. Not for a core
  // that should outlive the process that forked it.
  bool dies_with_test = false;
};

// What to run, prepared before fork so the child only redirects its streams and execs.
class CoreCommand {
 public:
  // HOME=`home`, TESK_AUDIO=`audio`, PATH=/usr/bin:/bin, then `extra_env` ("NAME=value").
  CoreCommand(std::filesystem::path program, const std::filesystem::path& home, CoreAudio audio,
              std::vector<std::string> extra_env = {}, CoreOutput output = {});
  // The simulated hardware of `scenario`.
  CoreCommand(std::filesystem::path program, const std::filesystem::path& home, const std::filesystem::path& scenario,
              std::vector<std::string> extra_env = {})
      : CoreCommand(std::move(program), home, CoreAudio::sim(scenario), std::move(extra_env)) {}
  CoreCommand(const CoreCommand&) = delete;
  CoreCommand& operator=(const CoreCommand&) = delete;

  // In a forked child: standard input on /dev/null, the output where `output` says, then the
  // program; exit status 127 when it cannot be run.
  [[noreturn]] void exec() const;

 private:
  std::string program_;
  std::string log_;
  bool dies_with_test_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
};

// One child process of this test: the core, or any child the test forked itself. Killed and
// reaped when dropped, unless it has been waited for.
class CoreProcess {
 public:
  CoreProcess() = default;
  // Takes over the child `pid` (of this process, or one that comes back to it as subreaper).
  explicit CoreProcess(pid_t pid) : pid_(pid) {}
  ~CoreProcess() { kill(); }
  CoreProcess(CoreProcess&& o) noexcept;
  CoreProcess& operator=(CoreProcess&& o) noexcept;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Forks and runs `command`; throws when fork fails.
  static CoreProcess start(const CoreCommand& command);

  // The pid, or -1 once the process has been reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  // Waits for the process to exit by itself: its exit status (128 + signal when killed), or
  // nothing when it is still running after `timeout` (or none runs).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then wait_exit(timeout).
  std::optional<int> stop(std::chrono::milliseconds timeout);
  // SIGKILL and reap. No-op when none runs.
  void kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace tesk::testing
