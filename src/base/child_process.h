#pragma once
// ChildProcess: one program started directly (no shell) and owned until it has been reaped.
// Used for the AAC converter, which the mixdown polls and may kill, and for the user's
// "on-finish" program, which runs on by itself and is only reaped in the background.
//
// Threads: an object belongs to one thread at a time; distinct objects may be used from
// different threads. Only waitpid on the child's own pid is ever called, so owners never
// collect each other's children.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace tesk {

// How a reaped child ended: a wait status as waitpid reports it.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}

  // Exited normally with code 0.
  [[nodiscard]] bool success() const;
  // The exit code of a normal exit.
  [[nodiscard]] std::optional<int> code() const;
  // The number of the signal that ended the child.
  [[nodiscard]] std::optional<int> signal() const;
  // "exit status: 1" for a normal exit, "signal: 9 (SIGKILL)" for a signal (with
  // " (core dumped)" when the child left a core).
  [[nodiscard]] std::string describe() const;

 private:
  int raw_;
};

class ChildProcess {
 public:
  // Starts `program` (a path; PATH is not searched) with argv[0] = `program` followed by
  // `args`, the environment inherited, standard input, output and error on /dev/null and no
  // other descriptor open (where the C library can close them all at spawn time), an empty
  // signal mask and SIGPIPE at its default action (the caller may ignore it; the child should
  // not inherit that). With a non-empty `working_dir` the child starts there; a relative
  // `program` is resolved against the caller's current directory first. Blocks only for the
  // fork and exec: a program that cannot be executed (missing, not executable, bad working
  // directory) is reported here as the operating-system error. A NUL byte in the program, an
  // argument or the directory is refused before anything starts. With `stdin_fd` >= 0 the
  // child reads its standard input from that descriptor instead of /dev/null (the caller keeps
  // and closes its own copy); with `stderr_fd` >= 0 it writes its standard error there.
  [[nodiscard]] static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                                  std::span<const std::string> args,
                                                  const std::filesystem::path& working_dir = {}, int stdin_fd = -1,
                                                  int stderr_fd = -1);

  // A child still owned and not yet reaped is killed (SIGKILL) and reaped here, so the object
  // never leaves a zombie or a stray process behind. This blocks until the child has ended.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Without blocking: the exit status once the child has ended (it is then reaped), nullopt
  // while it runs. After the child has been reaped, returns the same status again.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended and reaps it (retried while interrupted).
  [[nodiscard]] Result<ExitStatus> wait();
  // Sends SIGKILL. Does nothing once the child has been reaped.
  Status kill();

  // Gives the child up: it runs on by itself, and a detached thread waits for it so that it
  // does not linger as a zombie after it ends. The object owns nothing afterwards.
  void reap_in_background() &&;

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void kill_and_reap();

  pid_t pid_ = -1;                    // -1 when nothing is owned
  std::optional<ExitStatus> status_;  // set once reaped
};

}  // namespace tesk
