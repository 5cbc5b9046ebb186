#pragma once
// The terminal in single-key mode while the shell runs: keys arrive one by one without Enter
// and are not echoed. The previous settings come back when the guard ends, on every path out.

#include <termios.h>

#include <optional>

namespace tesk::shell {

class RawTerminal {
 public:
  // Switches the terminal on `fd` to non-canonical, no-echo input. Ctrl-C still raises SIGINT;
  // the suspend and quit keys are switched off, so the shell cannot be stopped or killed with
  // the terminal left in this mode. Nothing when `fd` is not a terminal or cannot be set.
  [[nodiscard]] static std::optional<RawTerminal> enter(int fd);

  ~RawTerminal();
  RawTerminal(RawTerminal&& other) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}

  int fd_ = -1;  // -1 once moved from
  termios saved_{};
};

}  // namespace tesk::shell
