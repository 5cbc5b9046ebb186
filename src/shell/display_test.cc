/*
 * Checks the exact bytes Display writes, both as plain lines and as in-place redraws on a
 * terminal. The tests drive a Display whose output goes into a pipe, then drain the pipe with
 * written() and compare. A pipe is no terminal, so the mode is passed in by hand, and the tests
 * that depend on the width fix the columns too.
 */
#include "shell/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "shell/status_line.h"

namespace tesk::shell {
namespace {

// A Display writing into a pipe, and what came out of it.
class DisplayOnPipe {
 public:
  explicit DisplayOnPipe(bool terminal, std::optional<std::size_t> columns = std::nullopt) {
    // Non-blocking, because the write end stays open while written() reads: an empty pipe then
    // ends the loop with an error instead of hanging.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    display.emplace(fds_[1], terminal, columns);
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

  // Optional only so that it can be built after the pipe exists.
  std::optional<Display> display;

 private:
  int fds_[2] = {-1, -1};
};

TEST(Display, PlainLinesOnlyWhenTheStatusChanges) {
  DisplayOnPipe d(false);
  d.display->status("idle");
  d.display->status("idle");
  d.display->message("Saved: /x\nsecond line");
  // The message did not replace the remembered status text, so repeating "idle" prints nothing.
  d.display->status("idle");
  d.display->status("recording 0:01");
  d.display->finish();
  EXPECT_EQ(d.written(), "idle\nSaved: /x\nsecond line\nrecording 0:01\n");
}

TEST(Display, TerminalRedrawsInPlaceWithMessagesAbove) {
  DisplayOnPipe d(true);
  d.display->status("idle");
  d.display->status("idle");
  // The message takes over the erased status row, and the status is drawn again below it.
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
  // C1 controls (here U+009B, a control sequence introducer) and stray bytes likewise.
  d.display->message("c1 \xc2\x9b[31m \x9b[31m caf\xc3\xa9");
  // A lone 0x9b byte is not valid UTF-8 and comes out as U+FFFD, while the valid two-byte letter
  // at the end passes unchanged.
  EXPECT_EQ(d.written(), "mic Evil?]0;pwned? [--]\nerror?text?\nnext\nc1 ?[31m \xef\xbf\xbd[31m caf\xc3\xa9\n");
}

TEST(Display, TerminalLinesStayWithinTheWidth) {
  DisplayOnPipe d(true, 12);
  EXPECT_EQ(d.display->width(), 11U);  // the last column stays free, so nothing wraps
  d.display->status("microphone number: 12");
  // The width counts columns, not characters: these take two each, so five fill 10 of the 11 and a
  // sixth would need 12.
  d.display->status("\u5185\u7f6e\u9ea6\u514b\u98ce\u97f3\u9891");
  EXPECT_EQ(d.written(),
            "\r\x1b[2Kmicrophone "
            "\r\x1b[2K\u5185\u7f6e\u9ea6\u514b\u98ce");
  EXPECT_EQ(DisplayOnPipe(false).display->width(), kNoWidthLimit);
}

TEST(Display, NoteAboveTheStatusUntilItGoes) {
  // 21 columns leave 20 to use: "Recording failed:" takes 17 and " The" would make it 21, so the
  // note breaks there.
  DisplayOnPipe d(true, 21);
  d.display->status("idle");
  d.display->status("idle", "Recording failed: The disk is full");
  d.display->message("hello");
  d.display->status("starting");
  d.display->finish();
  EXPECT_EQ(d.written(),
            "\r\x1b[2Kidle"
            // The note, wrapped to the width, above the status line.
            "\r\x1b[2KRecording failed:\nThe disk is full\nidle"
            // A message erases all three rows, then they come back below it.
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2Khello\n\r\x1b[2KRecording failed:\nThe disk is full\nidle"
            // Without a note the status line is alone again.
            "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2Kstarting"
            "\n");

  DisplayOnPipe plain(false);
  plain.display->status("idle", "Recording failed: x");
  plain.display->status("idle", "Recording failed: x");
  // Dropping the note prints no line for it; only the changed status appears.
  plain.display->status("recording", "");
  EXPECT_EQ(plain.written(), "Recording failed: x\nidle\nrecording\n");
}

TEST(Display, ResizeRedrawsTheSameText) {
  DisplayOnPipe d(true, 40);
  d.display->status("idle");
  d.display->status("idle");
  // Without this call the third status() would write nothing, as the second did.
  d.display->resized();
  d.display->status("idle");
  EXPECT_EQ(d.written(), "\r\x1b[2Kidle\r\x1b[2Kidle");
}

}  // namespace
}  // namespace tesk::shell
