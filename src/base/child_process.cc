#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_util.h"

extern char** environ;

namespace tesk {

namespace {

// RAII over the two posix_spawn attribute objects.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

Status check_argument(std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) {
    return Error::invalid_input("program argument contained an unexpected NUL byte");
  }
  return {};
}

// waitpid on one pid, retried while interrupted. Returns waitpid's result.
pid_t wait_for(pid_t pid, int* status, int options) {
  return file::retry_eintr([&] { return ::waitpid(pid, status, options); });
}

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string out = "signal: " + std::to_string(*s);
    // sigabbrev_np gives the name without its "SIG" prefix, or null for an unnamed number.
    if (const char* abbrev = sigabbrev_np(*s)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw_)) out += " (core dumped)";
    return out;
  }
  // Stopped or continued children are not reported by the waits used here.
  return "unrecognized wait status: " + std::to_string(raw_);
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, std::span<const std::string> args,
                                         const std::filesystem::path& working_dir, int stdin_fd, int stderr_fd) {
  if (Status s = file::check_path(program); !s) return s.error();
  if (Status s = file::check_path(working_dir); !s) return s.error();
  for (const std::string& a : args) {
    if (Status s = check_argument(a); !s) return s.error();
  }

  // The change of directory happens before exec, so a relative program would be looked up
  // from the new directory instead of the caller's.
  std::filesystem::path exe = program;
  if (!working_dir.empty() && exe.is_relative()) {
    std::error_code ec;
    exe = std::filesystem::absolute(program, ec);
    if (ec) return Error::os(ec.value());
  }

  SpawnFileActions actions;
  if (!actions.ok()) return Error::os(ENOMEM);
  static constexpr const char* kNull = "/dev/null";
  int rc = stdin_fd >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, 0)
                         : posix_spawn_file_actions_addopen(actions.get(), 0, kNull, O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), 1, kNull, O_WRONLY, 0);
  if (rc == 0) {
    rc = stderr_fd >= 0 ? posix_spawn_file_actions_adddup2(actions.get(), stderr_fd, 2)
                        : posix_spawn_file_actions_addopen(actions.get(), 2, kNull, O_WRONLY, 0);
  }
  if (rc == 0 && !working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str());
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing else of ours reaches the child, even a descriptor opened without O_CLOEXEC by a
  // library: a long-running hook holding the core's lock file or socket open would outlive them.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
  if (rc != 0) return Error::os(rc);

  SpawnAttributes attr;
  if (!attr.ok()) return Error::os(ENOMEM);
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only the descriptors set up above survive
#endif
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return Error::os(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (and a failed file action) as posix_spawn's own result.
  rc = posix_spawn(&pid, exe.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Error::os(rc);
  return ChildProcess(pid);
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return Error::os(ECHILD);
  int st = 0;
  const pid_t r = wait_for(pid_, &st, WNOHANG);
  if (r < 0) return Error::last_os();
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus(st);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return Error::os(ECHILD);
  int st = 0;
  if (wait_for(pid_, &st, 0) < 0) return Error::last_os();
  status_ = ExitStatus(st);
  return *status_;
}

Status ChildProcess::kill() {
  if (status_ || pid_ < 0) return {};
  // Until it is reaped the pid stays ours (a zombie keeps it), so this cannot hit a stranger.
  if (::kill(pid_, SIGKILL) != 0) return Error::last_os();
  return {};
}

void ChildProcess::reap_in_background() && {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid < 0 || status_) return;
  try {
    std::thread([pid] {
      int st = 0;
      (void)wait_for(pid, &st, 0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child still runs, it just stays a zombie once it ends.
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ < 0 || status_) return;
  (void)kill();
  (void)wait();
}

}  // namespace tesk
