#include "shell/background.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "cli/core_connection.h"
#include "data_store/paths.h"
#include "shell/core_process.h"
#include "shell/fail.h"
#include "shell/session.h"
#include "shell/stderr_capture.h"
#include "shell/termination_signals.h"

namespace tesk::shell {
namespace {

// Closes every descriptor from 3 on except `keep`. Whatever the invoker left open (a pipe to an
// MCP host, say) must not be held by a process that runs for hours.
void close_inherited(int keep) {
  const bool below = keep == 3 || ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0;
  if (below && ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Standard input, output and error on /dev/null: nobody reads what a detached shell writes.
Status detach_standard_streams() {
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return Error::last_os();
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null, fd) < 0) return Error::last_os();
  }
  if (null > 2) ::close(null);
  return {};
}

// The report from the detached shell to the invoker: one byte, then for a failure its text.
constexpr char kCoreStarted = 'K';
constexpr char kFailed = 'E';

// How long the detached shell waits for the core to listen before it lets the invoker go on
// anyway (the invoker then probes the socket for itself), and how often it looks.
constexpr auto kListenWait = std::chrono::seconds(10);
constexpr auto kListenProbe = std::chrono::milliseconds(50);

// Waits until the core listens on its socket (nothing), or has ended: then why, in the core's
// own last words when it left any ("tesk could not secure its data directory: …").
std::optional<std::string> wait_until_listening(CoreProcess& core, const StderrCapture* errors) {
  const auto deadline = std::chrono::steady_clock::now() + kListenWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at first: a core that ended at once may have found another one listening.
    if (const auto status = core.try_wait()) {
      std::string said = errors ? errors->tail() : std::string();
      if (const auto newline = said.rfind('\n'); newline != std::string::npos) said.erase(0, newline + 1);
      return said.empty() ? "tesk-core ended at once (" + status->describe() + ")" : said;
    }
    if (cli::core_listening(socket_file())) return std::nullopt;
    std::this_thread::sleep_for(kListenProbe);
  }
  return std::nullopt;
}

// The detached shell. Tells the invoker through `report` whether the core started: once it
// listens, or why it did not.
int stay_with_core(const std::filesystem::path& core_program, int report) {
  const auto tell = [report](const std::string& message) {
    (void)file::write_all(report, std::string(1, kFailed) + message);
    return 1;
  };
  if (::setsid() < 0) return tell("cannot start a new session: " + Error::last_os().message());
  if (Status s = detach_standard_streams(); !s) return tell("cannot detach from the terminal: " + s.error().message());
  close_inherited(report);
  (void)::chdir("/");  // hold no directory of the invoker's

  auto signals = TerminationSignals::take();
  if (!signals) return tell("cannot take termination signals: " + signals.error().message());
  // The core's standard error, read to say why it ended at once; writing to it never blocks
  // the core. Nobody is there to read it later, so the shell lets go of it once the core runs.
  std::optional<StderrCapture> errors;
  if (auto created = StderrCapture::create()) errors.emplace(std::move(*created));
  auto core = CoreProcess::spawn(core_program, errors ? errors->fd() : -1);
  if (!core) return tell(core.error().message());
  if (auto failed = wait_until_listening(*core, errors ? &*errors : nullptr)) return tell(*failed);
  errors.reset();
  (void)file::write_all(report, std::string(1, kCoreStarted));
  ::close(report);
  return run_session(*core, *signals, SessionSetup{});
}

}  // namespace

int run_background() {
  const auto core_program = core_beside_executable();
  if (!core_program) return fail(core_program.error().message());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + Error::last_os().message());
  // Both ends above the standard streams, which the detached shell replaces (the invoker may
  // have started us with some of them closed).
  file::UniqueFd read_end(::fcntl(pipe_fds[0], F_DUPFD_CLOEXEC, 3));
  file::UniqueFd write_end(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 3));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  if (!read_end.valid() || !write_end.valid()) return fail("cannot create a pipe: " + Error::last_os().message());

  const pid_t child = ::fork();
  if (child < 0) return fail("cannot start the background shell: " + Error::last_os().message());
  if (child == 0) {
    read_end.reset();
    const int status = stay_with_core(*core_program, write_end.get());
    ::_exit(status);
  }

  write_end.reset();
  std::string report;
  char buffer[512];
  for (;;) {
    const ssize_t n = file::retry_eintr([&] { return ::read(read_end.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  if (report.empty()) return fail("the background shell ended before it started tesk-core");
  if (report[0] != kCoreStarted) return fail(report.substr(1));
  return 0;
}

}  // namespace tesk::shell
