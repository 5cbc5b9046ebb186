#pragma once
// The command line of tesk-shell: no argument for the terminal front, or exactly one option.

#include <optional>
#include <span>
#include <string_view>

namespace tesk::shell {

enum class Mode {
  interactive,    // in a terminal: the notice, then the core with a live status line
  background,     // detached, like a launched desktop application: starts the core and stays its parent
  accept_notice,  // records the acceptance of the recording notice without asking
  help,           // prints kProgramHelp
  version,        // prints the version
};

inline constexpr std::string_view kUsage = "usage: tesk-shell [--background | --accept-notice | --help | --version]\n";
inline constexpr std::string_view kProgramHelp =
    "usage: tesk-shell [--background | --accept-notice | --help | --version]\n"
    "\n"
    "tesk-shell keeps tesk-core, the recording service, running and shows what it does.\n"
    "\n"
    "  (no option)       in this terminal: the recording notice on first use, then a live status\n"
    "                    line; r starts, s stops, m picks the microphone, q quits. With a\n"
    "                    tesk-core already running, attaches to it: q then leaves it running\n"
    "  --background      without a terminal, as tesk-cli start launches it\n"
    "  --accept-notice   accept the recording notice without being asked\n"
    "  -h, --help        this help\n"
    "  --version         the version\n";
// Exit status of a command-line usage error.
inline constexpr int kUsageExit = 64;

// The arguments after the program name; nothing for any other command line.
std::optional<Mode> parse_arguments(std::span<const std::string_view> args);

}  // namespace tesk::shell
