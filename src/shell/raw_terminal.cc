/*
 * Switches a terminal to single-key input in enter() and puts the saved settings back in the
 * destructor.
 */
#include "shell/raw_terminal.h"

#include <unistd.h>

#include <utility>

#include "base/file_util.h"

namespace tesk::shell {

std::optional<RawTerminal> RawTerminal::enter(int fd) {
  if (::isatty(fd) == 0) return std::nullopt;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // A read waits for at least one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  if (file::retry_eintr([&] { return ::tcsetattr(fd, TCSANOW, &raw); }) != 0) return std::nullopt;
  return RawTerminal(fd, saved);
}

RawTerminal::~RawTerminal() {
  if (fd_ >= 0) (void)file::retry_eintr([&] { return ::tcsetattr(fd_, TCSANOW, &saved_); });
}

// The source gets -1, so its destructor does not restore the settings while the new guard still
// needs them.
RawTerminal::RawTerminal(RawTerminal&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

}  // namespace tesk::shell
