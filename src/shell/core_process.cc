/*
 * Starts tesk-core with posix_spawn and follows the child until waitpid has collected it. spawn()
 * prepares the file actions and attributes first, so a failure there returns before a process
 * exists. After that pid_ and status_ hold the state: pid_ is -1 in a moved-from object, and once
 * status_ is set the pid may belong to another process, so it is neither signalled nor waited for
 * again.
 */
#include "shell/core_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/file_util.h"
#include "platform/executable_path.h"

extern char** environ;

namespace tesk::shell {
namespace {

struct FileActionsDeleter {
  void operator()(posix_spawn_file_actions_t* a) const {
    posix_spawn_file_actions_destroy(a);
    delete a;
  }
};
struct AttributesDeleter {
  void operator()(posix_spawnattr_t* a) const {
    posix_spawnattr_destroy(a);
    delete a;
  }
};

Result<std::unique_ptr<posix_spawn_file_actions_t, FileActionsDeleter>> make_file_actions() {
  // Held by a plain unique_ptr until init succeeds: the deleter with the destroy call may only see
  // an initialised object.
  auto actions = std::make_unique<posix_spawn_file_actions_t>();
  // The posix_spawn family returns its error number instead of setting errno, hence Error::os(rc)
  // here and below.
  if (const int rc = posix_spawn_file_actions_init(actions.get()); rc != 0) return Error::os(rc);
  return std::unique_ptr<posix_spawn_file_actions_t, FileActionsDeleter>(actions.release());
}

Result<std::unique_ptr<posix_spawnattr_t, AttributesDeleter>> make_attributes() {
  auto attr = std::make_unique<posix_spawnattr_t>();
  if (const int rc = posix_spawnattr_init(attr.get()); rc != 0) return Error::os(rc);
  return std::unique_ptr<posix_spawnattr_t, AttributesDeleter>(attr.release());
}

pid_t wait_for(pid_t pid, int* status, int options) {
  return file::retry_eintr([&] { return ::waitpid(pid, status, options); });
}

}  // namespace

Result<std::filesystem::path> core_beside_executable() {
  const auto self = platform::executable_path();
  if (!self) return self.error().context("cannot locate the tesk-shell program");
  std::filesystem::path core = self->parent_path() / "tesk-core";
  if (::access(core.c_str(), X_OK) != 0) {
    return Error("tesk-core was not found beside tesk-shell (" + core.string() + "): " + Error::last_os().message());
  }
  return core;
}

Result<CoreProcess> CoreProcess::spawn(const std::filesystem::path& program, int stderr_fd) {
  if (Status s = file::check_path(program); !s) return s.error();
  auto actions = make_file_actions();
  if (!actions) return actions.error();
  posix_spawn_file_actions_t* fa = actions->get();
  static constexpr const char* kNull = "/dev/null";
  // The child carries these actions out in the order they are added. The copy of stderr_fd to 2
  // must therefore come before the closing of everything from 3 up, which would close stderr_fd
  // itself.
  int rc = posix_spawn_file_actions_addopen(fa, 0, kNull, O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(fa, 1, kNull, O_WRONLY, 0);
  if (rc == 0) {
    rc = stderr_fd >= 0 ? posix_spawn_file_actions_adddup2(fa, stderr_fd, 2)
                        : posix_spawn_file_actions_addopen(fa, 2, kNull, O_WRONLY, 0);
  }
  // Nothing else of the shell's reaches the core, even a descriptor some library opened
  // without O_CLOEXEC: a pipe held open by the core would keep whoever reads it waiting.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc != 0) return Error::os(rc);

  auto attributes = make_attributes();
  if (!attributes) return attributes.error();
  posix_spawnattr_t* attr = attributes->get();
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so without this the core would inherit the
  // shell's and might miss a SIGTERM. Group 0 makes the child the leader of a new group. None of
  // the three settings takes effect without its flag.
  rc = posix_spawnattr_setsigmask(attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (rc != 0) return Error::os(rc);

  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  // Read before the spawn, so that nothing the core does can carry an earlier time.
  const auto spawned_at = std::chrono::system_clock::now();
  rc = posix_spawn(&pid, program.c_str(), fa, attr, argv, environ);
  if (rc != 0) return Error::os(rc).context("cannot start " + program.string());
  return CoreProcess(pid, spawned_at);
}

CoreProcess::~CoreProcess() {
  // The pid_ test matters after a move: kill() with -1 would signal every process the shell is
  // allowed to signal.
  if (pid_ >= 0 && !status_) (void)kill_and_wait();
}

CoreProcess::CoreProcess(CoreProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      spawned_at_(other.spawned_at_),
      status_(std::exchange(other.status_, std::nullopt)) {}

std::optional<ExitStatus> CoreProcess::try_wait() {
  if (status_ || pid_ < 0) return status_;
  int st = 0;
  // With WNOHANG waitpid returns 0 while the core runs; neither branch matches then and status_
  // stays empty.
  const pid_t r = wait_for(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = ExitStatus(st);
  } else if (r < 0 && errno == ECHILD) {
    status_ = ExitStatus(0);  // reaped by someone else: it has ended, how is unknown
  }
  return status_;
}

void CoreProcess::terminate() {
  // Until it is reaped the pid stays ours (a zombie keeps it), so this cannot hit a stranger.
  if (pid_ >= 0 && !status_) ::kill(pid_, SIGTERM);
}

ExitStatus CoreProcess::kill_and_wait() {
  if (status_) return *status_;
  ::kill(pid_, SIGKILL);
  // A core that had ended but was not yet reaped is unaffected by the signal, and this wait yields
  // its real status rather than a kill.
  int st = 0;
  if (wait_for(pid_, &st, 0) == pid_) {
    status_ = ExitStatus(st);
  } else {
    status_ = ExitStatus(SIGKILL);  // already reaped elsewhere; report the kill
  }
  return *status_;
}

}  // namespace tesk::shell
