#pragma once
// UTF-8 checks for text that crosses into JSON or the user's terminal.

#include <string>
#include <string_view>

namespace tesk::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_lossy(std::string_view s);

}  // namespace tesk::utf8
