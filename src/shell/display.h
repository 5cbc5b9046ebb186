#pragma once
// Where the shell writes what it shows. On a terminal: one status line at the bottom, redrawn
// in place, with messages printed above it. Elsewhere (a pipe, a file): plain lines, a status
// line only when its text changed, so a log of the output stays readable.
// Control characters in the text are shown as '?', so outside text (a device's name) cannot act
// on the terminal. Write failures are ignored: a vanished reader must not end a recording.

#include <string>
#include <string_view>

namespace tesk::shell {

class Display {
 public:
  // `terminal`: `fd` is a terminal (the status line is redrawn in place).
  Display(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

  // Sets the bottom line (the status, or a prompt while one is open).
  void status(std::string_view line);
  // A line that stays, shown above the bottom line.
  void message(std::string_view line);
  // Ends the bottom line before the program exits, leaving it on screen.
  void finish();

 private:
  void write(std::string_view bytes) const;
  void redraw() const;

  int fd_;
  bool terminal_;
  std::string line_;
  std::string printed_;  // the status last printed as a plain line
  bool shown_ = false;   // a bottom line is on the terminal
};

}  // namespace tesk::shell
