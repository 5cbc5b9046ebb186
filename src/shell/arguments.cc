/*
 * Maps the whole argument list to one mode by exact comparison; two or more arguments are refused
 * even when each would be valid alone.
 */
#include "shell/arguments.h"

namespace tesk::shell {

std::optional<Mode> parse_arguments(std::span<const std::string_view> args) {
  if (args.empty()) return Mode::interactive;
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--background") return Mode::background;
  if (args[0] == "--accept-notice") return Mode::accept_notice;
  if (args[0] == "--help" || args[0] == "-h") return Mode::help;
  if (args[0] == "--version") return Mode::version;
  return std::nullopt;
}

}  // namespace tesk::shell
