/*
 * Builds the recording notice as one string, with the recordings folder on an indented line of its
 * own.
 */
#include "shell/notice_text.h"

namespace tesk::shell {

// The prompt's test searches the result for "everyone on the call" and for the path, so a reworded
// or rewrapped text must keep that phrase unbroken on one line. The path is inserted without
// wrapping.
std::string notice_text(const std::filesystem::path& recordings) {
  return "Recording notice\n"
         "\n"
         "What tesk records: while a recording runs, tesk records your microphone and\n"
         "everything this computer plays, which during a call is the other side of the\n"
         "conversation: every voice on the call is recorded. Nothing is recorded until\n"
         "you start a recording, and the recording ends when you stop it or quit.\n"
         "\n"
         "Where it is kept: each recording is saved as audio files in a folder of its\n"
         "own under\n"
         "  " +
         recordings.string() +
         "\n"
         "on this computer, readable only by your user account. tesk itself sends them\n"
         "nowhere.\n"
         "\n"
         "Who must know: tell everyone on the call that you are recording before you\n"
         "start. In many places the law requires the consent of everyone who is\n"
         "recorded, and recording without it can be illegal. You are responsible for\n"
         "following the laws that apply to you and to the people you record.\n";
}

}  // namespace tesk::shell
