#pragma once
// SIGINT, SIGTERM and SIGHUP taken as events the shell's loop reads, instead of ending the
// shell at once: the shell must first stop the recording and the core in order. On request
// SIGWINCH (the terminal was resized) arrives the same way, so no signal handler runs at all.

#include <optional>

#include "base/error.h"
#include "base/file_util.h"

namespace tesk::shell {

class TerminationSignals {
 public:
  // Blocks the three signals in the calling thread (threads started later inherit the mask)
  // and opens a descriptor on which they arrive. Call before any thread is started. The mask
  // stays in place for the rest of the process: unblocking would deliver a pending signal's
  // default action. With `window_changes`, SIGWINCH is taken too.
  [[nodiscard]] static Result<TerminationSignals> take(bool window_changes = false);

  // Readable when a signal is pending.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The next pending signal's number, without blocking; nothing when none is pending.
  [[nodiscard]] std::optional<int> next();

 private:
  explicit TerminationSignals(file::UniqueFd fd) : fd_(std::move(fd)) {}

  file::UniqueFd fd_;
};

}  // namespace tesk::shell
