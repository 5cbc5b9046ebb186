#pragma once
// Where the shell writes what it shows. On a terminal: the status line at the bottom, with an
// optional note above it (a failure that stays until it is resolved), redrawn in place, and
// messages printed above both. Elsewhere (a pipe, a file): plain lines, the status line and the
// note each only when its text changed, so a log of the output stays readable.
// Control characters in the text (C0, DEL and C1) are shown as '?', so outside text (a device's
// name) cannot act on the terminal. Write failures are ignored: a vanished reader must not end a
// recording.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::shell {

class Display {
 public:
  // `terminal`: `fd` is a terminal (the bottom lines are redrawn in place). Its width is asked of
  // `fd`, or fixed at `columns` when given (tests).
  Display(int fd, bool terminal, std::optional<std::size_t> columns = std::nullopt);

  // The columns a bottom line may take: one less than the terminal's (a line as wide as the
  // terminal would wrap and break the redraw in place); no limit when not on a terminal.
  [[nodiscard]] std::size_t width() const;
  // Asks the terminal's width again (after it was resized); the next status() redraws even
  // when its text is unchanged.
  void resized();

  // Sets the bottom line (the status, or a prompt while one is open) and the note above it
  // (none when empty). On a terminal a long note is wrapped over up to three rows.
  void status(std::string_view line, std::string_view note = {});
  // A line that stays, shown above the bottom lines.
  void message(std::string_view line);
  // Ends the bottom lines before the program exits, leaving them on screen.
  void finish();

 private:
  void write(std::string_view bytes) const;
  // Moves to the start of the bottom block's first row and erases the block.
  [[nodiscard]] std::string erase_block() const;
  [[nodiscard]] std::string draw_block();

  int fd_;
  bool terminal_;
  std::optional<std::size_t> fixed_columns_;
  std::size_t columns_;
  std::string line_;
  std::string note_;
  std::string printed_line_;  // what was last printed as plain lines
  std::string printed_note_;
  std::size_t rows_ = 0;  // rows of the bottom block on the terminal; 0: none shown
  bool stale_ = false;    // the bottom block must be drawn again
};

}  // namespace tesk::shell
