#pragma once
// Text measured in terminal columns: device names and messages are UTF-8, where a character can
// take one column, two (East Asian wide characters, most emoji) or none (combining marks), and
// bytes are not columns at all. Ill-formed UTF-8 counts one column per stray byte, as the
// terminal shows a replacement character for it. The tables are those of the common terminals,
// close enough that a line cut here does not wrap.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::shell {

// The columns `text` takes on a terminal.
std::size_t text_columns(std::string_view text);

// The longest start of `text` that takes at most `max` columns, cut between characters (a
// character's combining marks stay with it).
std::string cut_to_columns(std::string_view text, std::size_t max);

// `text` when it fits in `max` columns, else its start and an ellipsis ("…") in `max` columns.
std::string shorten_to_columns(std::string_view text, std::size_t max);

// `text` in rows of at most `width` columns, broken at spaces where it can be; at most
// `max_rows` rows, the last ending in an ellipsis when text was left out. No rows for empty text.
std::vector<std::string> wrap_to_columns(std::string_view text, std::size_t width, std::size_t max_rows);

}  // namespace tesk::shell
