#include "shell/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "base/file_util.h"
#include "base/utf8.h"
#include "shell/status_line.h"
#include "shell/text_columns.h"

namespace tesk::shell {
namespace {

constexpr std::string_view kReturnAndErase = "\r\x1b[2K";
constexpr std::string_view kUpAndErase = "\x1b[1A\x1b[2K";
constexpr std::size_t kMaxNoteRows = 3;

// The terminal's width in columns; a wide default when it cannot be asked.
std::size_t ask_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 200;
}

// Control characters from outside text (a device's name, an error from the core) would act on
// the terminal; they are shown as '?': C0 (line feeds stay where `keep_line_feeds`), DEL, and
// C1 (U+0080..U+009F, which some terminals obey in UTF-8 too). Ill-formed UTF-8 becomes U+FFFD
// first, so no stray byte is taken for a C1 control either.
std::string printable(std::string_view text, bool keep_line_feeds) {
  const std::string valid = utf8::to_valid_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if ((byte < 0x20 && !(keep_line_feeds && byte == '\n')) || byte == 0x7f) {
      out.push_back('?');
    } else if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      out.push_back('?');  // U+0080..U+009F: 0xC2 then 0x80..0x9F
      ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

}  // namespace

Display::Display(int fd, bool terminal, std::optional<std::size_t> columns)
    : fd_(fd), terminal_(terminal), fixed_columns_(columns), columns_(columns ? *columns : ask_columns(fd)) {}

std::size_t Display::width() const {
  if (!terminal_) return kNoWidthLimit;
  return columns_ > 1 ? columns_ - 1 : 1;
}

void Display::resized() {
  if (!fixed_columns_) columns_ = ask_columns(fd_);
  stale_ = true;
}

void Display::write(std::string_view bytes) const { (void)file::write_all(fd_, bytes); }

std::string Display::erase_block() const {
  std::string out(kReturnAndErase);
  for (std::size_t row = 1; row < rows_; ++row) out += kUpAndErase;
  return out;
}

std::string Display::draw_block() {
  std::string out;
  rows_ = 0;
  if (!note_.empty()) {
    for (const std::string& row : wrap_to_columns(note_, width(), kMaxNoteRows)) {
      out += row + "\n";
      ++rows_;
    }
  }
  out += cut_to_columns(line_, width());
  ++rows_;
  stale_ = false;
  return out;
}

void Display::status(std::string_view line, std::string_view note) {
  std::string new_line = printable(line, false);
  std::string new_note = printable(note, false);
  if (terminal_) {
    if (rows_ > 0 && !stale_ && new_line == line_ && new_note == note_) return;
    std::string out = erase_block();
    line_ = std::move(new_line);
    note_ = std::move(new_note);
    write(out + draw_block());
    return;
  }
  if (new_note != printed_note_) {
    if (!new_note.empty()) write(new_note + "\n");
    printed_note_ = std::move(new_note);
  }
  if (new_line != printed_line_) {
    write(new_line + "\n");
    printed_line_ = std::move(new_line);
  }
}

void Display::message(std::string_view text) {
  const std::string line = printable(text, true);
  if (!terminal_) {
    write(line + "\n");
    return;
  }
  std::string out = erase_block() + line + "\n";
  if (rows_ > 0) out += std::string(kReturnAndErase) + draw_block();
  write(out);
}

void Display::finish() {
  if (terminal_ && rows_ > 0) write("\n");
  rows_ = 0;
}

}  // namespace tesk::shell
