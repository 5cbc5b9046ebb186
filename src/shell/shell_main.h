#pragma once
// tesk-shell from its command line to its exit status.

namespace tesk::shell {

// Runs the mode the arguments select; returns the process's exit status (64 for a usage error).
int run_shell(int argc, char** argv);

}  // namespace tesk::shell
