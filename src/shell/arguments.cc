#include "shell/arguments.h"

namespace tesk::shell {

std::optional<Mode> parse_arguments(std::span<const std::string_view> args) {
  if (args.empty()) return Mode::interactive;
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--background") return Mode::background;
  if (args[0] == "--accept-notice") return Mode::accept_notice;
  return std::nullopt;
}

}  // namespace tesk::shell
