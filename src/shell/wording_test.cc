/*
 * Checks the phrases made from system error texts, raw wait statuses and signal numbers against
 * tables of cases and single expectations.
 */
#include "shell/wording.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

namespace tesk::shell {
namespace {

// Besides plain codes this covers two codes in one text, where the search must go on after the
// first, and near matches that lack the digits or the closing parenthesis.
TEST(Wording, SystemErrorNumbersAreLeftOut) {
  struct Case {
    const char* text;
    const char* words;
  };
  const Case cases[] = {
      {"No space left on device (os error 28)", "No space left on device"},
      {"cannot start /x: Permission denied (os error 13)", "cannot start /x: Permission denied"},
      {"a (os error 2): b (os error 5)", "a: b"},
      {"The disk is full: /home/u/tesk/recordings", "The disk is full: /home/u/tesk/recordings"},
      {"odd (os error x)", "odd (os error x)"},  // not a code: kept
      {"cut (os error 12", "cut (os error 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_os_codes(c.text), c.words) << c.text;
}

TEST(Wording, EndsOfTheCoreInWords) {
  struct Case {
    // Encoded as waitpid reports it: the exit code sits in the second byte and the ending signal
    // in the low seven bits, so a bare signal number means death by that signal.
    int wait_status;
    const char* words;
  };
  const Case cases[] = {
      {3 << 8, "it exited with status 3"},  // exit(3)
      {SIGKILL, "it was killed"},
      {SIGSEGV, "it crashed"},
      {SIGUSR1, "it was ended by a signal (SIGUSR1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_in_words(ExitStatus(c.wait_status)), c.words) << c.wait_status;
  EXPECT_EQ(signal_in_words(SIGINT), "Interrupted");
  EXPECT_EQ(signal_in_words(SIGHUP), "The terminal was closed");
}

}  // namespace
}  // namespace tesk::shell
