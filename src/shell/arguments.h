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
};

inline constexpr std::string_view kUsage = "usage: tesk-shell [--background | --accept-notice]\n";
// Exit status of a command-line usage error.
inline constexpr int kUsageExit = 64;

// The arguments after the program name; nothing for any other command line.
std::optional<Mode> parse_arguments(std::span<const std::string_view> args);

}  // namespace tesk::shell
