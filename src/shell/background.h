#pragma once
// tesk-shell --background: what launching the desktop application does. The invoking process
// returns at once; a detached copy starts tesk-core and stays its parent until it exits.

namespace tesk::shell {

// In the invoking process: 0 once the detached shell has started the core, 1 with a message
// on standard error when it could not. The detached shell never returns from here.
int run_background();

}  // namespace tesk::shell
