#include "shell/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tesk::shell {
namespace {

// A Display writing into a pipe, and what came out of it.
class DisplayOnPipe {
 public:
  explicit DisplayOnPipe(bool terminal) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    display.emplace(fds_[1], terminal);
  }
  ~DisplayOnPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string written() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  std::optional<Display> display;

 private:
  int fds_[2] = {-1, -1};
};

TEST(Display, PlainLinesOnlyWhenTheStatusChanges) {
  DisplayOnPipe d(false);
  d.display->status("idle");
  d.display->status("idle");
  d.display->message("Saved: /x\nsecond line");
  d.display->status("idle");
  d.display->status("recording 0:01");
  d.display->finish();
  EXPECT_EQ(d.written(), "idle\nSaved: /x\nsecond line\nrecording 0:01\n");
}

TEST(Display, TerminalRedrawsInPlaceWithMessagesAbove) {
  DisplayOnPipe d(true);
  d.display->status("idle");
  d.display->status("idle");
  d.display->message("hello");
  d.display->status("recording");
  d.display->finish();
  EXPECT_EQ(d.written(),
            "\r\x1b[2Kidle"
            "\r\x1b[2Khello\n\r\x1b[2Kidle"
            "\r\x1b[2Krecording"
            "\n");
}

TEST(Display, ControlCharactersInTextAreShownAsQuestionMarks) {
  DisplayOnPipe d(false);
  d.display->status("mic Evil\x1b]0;pwned\x07 [--]");
  d.display->message("error\rtext\x7f\nnext");
  EXPECT_EQ(d.written(), "mic Evil?]0;pwned? [--]\nerror?text?\nnext\n");
}

}  // namespace
}  // namespace tesk::shell
