#pragma once
// tesk-shell in a terminal: the recording notice, then the core with a live status line; or,
// when a core already runs, that core's live status line.

namespace tesk::shell {

// When a core already answers on the socket, attaches to it (no notice is asked: the core
// refuses to record without it and says so in its state) and runs until the user leaves or the
// core goes away. Otherwise asks for the notice when it has not been accepted (a refusal ends
// here with status 1), starts tesk-core as a child and runs beside it until it exits. Returns
// the exit status.
int run_interactive();

}  // namespace tesk::shell
