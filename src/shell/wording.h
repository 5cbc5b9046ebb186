#pragma once
// The shell's own texts in plain words: no operating-system error numbers, signal numbers or
// codes meant for programs reach the user from here. (Texts the core gives, such as a failed
// recording's reason, are shown as the core words them.)

#include <string>
#include <string_view>

#include "base/child_process.h"
#include "cli/core_connection.h"

namespace tesk::shell {

// `text` without the " (os error N)" that system errors carry after their description:
// "No space left on device (os error 28)" → "No space left on device".
std::string without_os_codes(std::string_view text);

// Why the shell ends on a signal: "Interrupted" (SIGINT), "Asked to end" (SIGTERM),
// "The terminal was closed" (SIGHUP).
std::string signal_in_words(int signal);

// How a process ended, after "tesk-core ended unexpectedly": "it exited with status 3",
// "it was killed", "it crashed", "it was ended by a signal (SIGUSR1)".
std::string exit_in_words(const ExitStatus& status);

// Why a request got no answer: the core is not there (yet), it took too long, or the exchange
// failed on the way.
std::string no_answer_in_words(const cli::Failure& failure);

}  // namespace tesk::shell
