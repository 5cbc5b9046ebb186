#pragma once
// tesk-shell in a terminal: the recording notice, then the core with a live status line.

namespace tesk::shell {

// Asks for the notice when it has not been accepted (a refusal ends here with status 1), starts
// tesk-core as a child and runs beside it until it exits. Returns the exit status.
int run_interactive();

}  // namespace tesk::shell
