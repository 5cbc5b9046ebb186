/*
 * Runs the notice prompt without a terminal and checks the decision, the text shown and the input
 * left over. ask() writes all answers into one pipe first, lets the prompt run to its end, then
 * drains both pipes into an Asked.
 */
#include "shell/notice_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tesk::shell {
namespace {

// The prompt run over two pipes: the answers typed in advance, what it showed, and what it left
// unread.
struct Asked {
  bool accepted = false;
  std::string shown;
  std::string left;
};

Asked ask(const std::string& typed) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  // The short inputs fit the pipe's buffer, so this write returns before anyone reads. The write
  // end is closed next, so that the prompt meets the end of the input instead of waiting for more.
  EXPECT_EQ(::write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(in[1]);
  Asked asked;
  asked.accepted = ask_to_accept_notice(in[0], out[1], "/home/u/tesk/recordings");
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    asked.shown.append(buffer, static_cast<std::size_t>(n));
  for (ssize_t n; (n = ::read(in[0], buffer, sizeof buffer)) > 0;)
    asked.left.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(in[0]);
  return asked;
}

// The search goes on one character after each match, so overlapping matches would count too.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NoticePrompt, OnlyYesAcceptsOnlyNoDeclinesAnythingElseAsksAgain) {
  constexpr const char* kAgain = "Please type \"yes\" to accept or \"no\" to decline: ";
  struct Case {
    const char* typed;
    bool accepted;
    // How often the hint appears: the answers y, n, no give 2, one for each undecided line. The
    // opening question is worded differently and is not counted.
    std::size_t asked_again;
  };
  const Case cases[] = {
      {"yes\n", true, 0},
      {" YES \n", true, 0},
      {"no\n", false, 0},
      {"No\n", false, 0},
      {"y\nyes\n", true, 1},
      {"y\nn\nno\n", false, 2},
      {"\nyess\nyes\n", true, 2},
      {"yes", true, 0},  // the last line needs no line feed
      {"", false, 0},    // the end of the input declines
      {"y\n", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const Asked asked = ask(c.typed);
    EXPECT_EQ(asked.accepted, c.accepted);
    EXPECT_NE(asked.shown.find("everyone on the call"), std::string::npos);
    EXPECT_NE(asked.shown.find("/home/u/tesk/recordings"), std::string::npos);
    EXPECT_EQ(count(asked.shown, kAgain), c.asked_again) << asked.shown;
  }
}

TEST(NoticePrompt, ReadsNothingAfterTheDecidingAnswer) {
  // Reading a whole buffer at once would swallow the "r", which stands for a key typed ahead for
  // whatever reads the input next.
  const Asked asked = ask("maybe\nyes\nr");
  EXPECT_TRUE(asked.accepted);
  EXPECT_EQ(asked.left, "r");
}

}  // namespace
}  // namespace tesk::shell
