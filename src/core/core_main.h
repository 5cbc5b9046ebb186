#pragma once
// The tesk-core process from start-up to exit: data directory, log, single-instance lock, the
// socket server's thread, the main loop that owns the core's state, and the orderly shutdown.

namespace tesk::core {

// Runs the core; returns the process's exit status (0, or 1 when the data directory cannot be
// secured). Fatal start-up failures end the process with status 101.
int run_core();

}  // namespace tesk::core
