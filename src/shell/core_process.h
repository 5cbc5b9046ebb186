#pragma once
// CoreProcess: the tesk-core child of the shell, owned until it has been reaped. The core
// watches its parent and ends a recording when the parent goes away, so the shell keeps this
// object (and itself) alive for as long as recording should be possible.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/child_process.h"
#include "base/error.h"

namespace tesk::shell {

// tesk-core in the folder of the running program (realpath of /proc/self/exe); an error when
// the program cannot be located or there is no executable tesk-core beside it.
Result<std::filesystem::path> core_beside_executable();

class CoreProcess {
 public:
  // Starts `program` without arguments, the environment inherited, in a process group of its
  // own (a Ctrl-C at the terminal then reaches only the shell, which shuts the core down in
  // order). Standard input and output go to /dev/null, standard error to `stderr_fd` (or
  // /dev/null when it is -1); no other descriptor reaches the core. Its signal mask is empty
  // and every signal has its default action. Blocks only for the spawn itself.
  [[nodiscard]] static Result<CoreProcess> spawn(const std::filesystem::path& program, int stderr_fd = -1);

  // A core still running is killed (SIGKILL) and reaped here: callers shut it down in order
  // first (shutdown_core); this only keeps a stray core from outliving a failed shell.
  ~CoreProcess();
  CoreProcess(CoreProcess&& other) noexcept;
  CoreProcess& operator=(CoreProcess&& other) = delete;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The wall-clock time just before the core was started: what the core publishes carries
  // later times, anything earlier was left by a previous core.
  [[nodiscard]] std::chrono::system_clock::time_point spawned_at() const { return spawned_at_; }

  // Without blocking: how the core ended (it is then reaped), nothing while it runs. Returns
  // the same status again after that.
  [[nodiscard]] std::optional<ExitStatus> try_wait();
  // Sends SIGTERM: the core finishes a running recording and exits. Nothing once reaped.
  void terminate();
  // Sends SIGKILL and waits for the end (immediate).
  ExitStatus kill_and_wait();

 private:
  CoreProcess(pid_t pid, std::chrono::system_clock::time_point spawned_at) : pid_(pid), spawned_at_(spawned_at) {}

  pid_t pid_ = -1;
  std::chrono::system_clock::time_point spawned_at_;
  std::optional<ExitStatus> status_;
};

}  // namespace tesk::shell
