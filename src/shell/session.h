#pragma once
// The shell's life beside a core. Both ways pass the user's keys on as requests and show the
// core's state as its status answers give it (polled over the socket), a failed recording's
// reason on a line of its own until the next start.
// - With its own core (run_session): it stays the core's parent until the core exits, and on q,
//   Ctrl-C, SIGTERM or SIGHUP stops a running recording and the core in order. Every wait is
//   bounded: a core that has not ended six minutes after the shutdown began is killed.
// - Attached to a core someone else started (run_attached): it owns nothing; q, Ctrl-C, SIGTERM
//   and SIGHUP leave the core as it is, and the shell ends when the core goes away.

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

// Runs beside the core that answers on the socket until the user leaves or the core goes away;
// returns 0. `signals` should include window changes when a display is given.
int run_attached(TerminationSignals& signals, const SessionSetup& setup);

}  // namespace tesk::shell
