#pragma once
// Asking the user to accept the recording notice in the terminal.

#include <filesystem>

namespace tesk::shell {

// Shows the notice on `out` and reads answer lines from `in` until one decides: "yes" accepts,
// "no" declines (surrounding blanks and letter case do not matter). Any other answer, an empty
// line included, asks again with a hint of the two answers. The end of the input and a read
// error decline. Reads nothing after the deciding answer's line feed.
bool ask_to_accept_notice(int in, int out, const std::filesystem::path& recordings);

}  // namespace tesk::shell
