/*
 * Turns termination signals, and window-size changes on request, into reads from a descriptor
 * instead of handler calls.
 */
#include "shell/termination_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tesk::shell {

Result<TerminationSignals> TerminationSignals::take(bool window_changes) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (window_changes) sigaddset(&set, SIGWINCH);
  // Blocked first, or a signal's default action could still end the process. The call returns its
  // error code rather than setting errno.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return Error::os(rc);
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Error::last_os();
  return TerminationSignals(file::UniqueFd(fd));
}

std::optional<int> TerminationSignals::next() {
  signalfd_siginfo info{};
  const ssize_t n = file::retry_eintr([&] { return ::read(fd_.get(), &info, sizeof info); });
  // With nothing pending the non-blocking read fails, which ends up here as nullopt.
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace tesk::shell
