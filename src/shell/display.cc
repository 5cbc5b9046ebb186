#include "shell/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "base/file_util.h"

namespace tesk::shell {
namespace {

constexpr std::string_view kReturnAndErase = "\r\x1b[2K";

// The terminal's width in columns; a wide default when it cannot be asked.
std::size_t columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 200;
}

// `line` cut to at most `limit` characters (UTF-8 sequences are kept whole; each counts as one
// column, which holds for the names devices usually carry). A line as wide as the terminal
// would wrap and break the redraw in place, so one column stays free.
std::string fit(std::string_view line, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if ((byte & 0xC0U) == 0x80U) continue;  // continuation byte
    if (count == limit) return std::string(line.substr(0, i));
    ++count;
  }
  return std::string(line);
}

// Control characters from outside text (a device's name, an error from the core) would act on
// the terminal; they are shown as '?'. Line feeds stay where `keep_line_feeds`.
std::string printable(std::string_view text, bool keep_line_feeds) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(keep_line_feeds && c == '\n')) || byte == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

void Display::write(std::string_view bytes) const { (void)file::write_all(fd_, bytes); }

void Display::redraw() const {
  const std::size_t width = columns(fd_);
  write(std::string(kReturnAndErase) + fit(line_, width > 1 ? width - 1 : width));
}

void Display::status(std::string_view text) {
  const std::string line = printable(text, false);
  if (terminal_) {
    if (shown_ && line == line_) return;
    line_ = line;
    shown_ = true;
    redraw();
    return;
  }
  if (line == printed_) return;
  printed_ = line;
  write(std::string(line) + "\n");
}

void Display::message(std::string_view text) {
  const std::string line = printable(text, true);
  if (!terminal_) {
    write(std::string(line) + "\n");
    return;
  }
  write(std::string(kReturnAndErase) + std::string(line) + "\n");
  if (shown_) redraw();
}

void Display::finish() {
  if (terminal_ && shown_) write("\n");
  shown_ = false;
}

}  // namespace tesk::shell
