#pragma once
// The shell's life beside its core: it stays the core's parent until the core exits, passes
// the user's keys on as requests, shows the core's state, and on q, Ctrl-C, SIGTERM or SIGHUP
// stops a running recording and the core in order. Every wait is bounded: a core that has not
// ended six minutes after the shutdown began is killed.

#include <functional>
#include <string>

#include "shell/core_process.h"
#include "shell/display.h"
#include "shell/termination_signals.h"

namespace tesk::shell {

struct SessionSetup {
  Display* display = nullptr;  // nothing: a background shell shows nothing
  int keys_fd = -1;            // a terminal in single-key mode, or -1: no keys are read
  // The core's error output, shown when it ends unexpectedly; may be empty.
  std::function<std::string()> core_errors;
};

// Runs until the core has exited (or been killed at the shutdown bound) and returns the
// shell's exit status: 0 when the core ended normally, 1 otherwise.
int run_session(CoreProcess& core, TerminationSignals& signals, const SessionSetup& setup);

}  // namespace tesk::shell
