#pragma once
// The real tesk-core as a child of a test: a private HOME, the simulated hardware of a scenario
// file, its standard streams on /dev/null. Stopping, killing and waiting all have deadlines.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/socket_client.h"

namespace tesk::testing {

// What to run, prepared before fork so the child only redirects its streams and execs.
class CoreCommand {
 public:
  // HOME=`home`, TESK_AUDIO=sim:`scenario`, PATH=/usr/bin:/bin, then `extra_env` ("NAME=value").
  CoreCommand(std::filesystem::path program, const std::filesystem::path& home, const std::filesystem::path& scenario,
              std::vector<std::string> extra_env = {});
  CoreCommand(const CoreCommand&) = delete;
  CoreCommand& operator=(const CoreCommand&) = delete;

  // In a forked child: standard streams on /dev/null, then the program; exit status 127 when it
  // cannot be run.
  [[noreturn]] void exec() const;

 private:
  std::string program_;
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
