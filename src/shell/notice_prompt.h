#pragma once
// Asking the user to accept the recording notice in the terminal.

#include <filesystem>

namespace tesk::shell {

// Shows the notice on `out` and reads one answer line from `in`: true only when the answer is
// "yes" (surrounding blanks and letter case do not matter). Any other answer, the end of the
// input and a read error are a refusal. Reads nothing after the answer's line feed.
bool ask_to_accept_notice(int in, int out, const std::filesystem::path& recordings);

}  // namespace tesk::shell
