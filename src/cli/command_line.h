#pragma once
// Turning tesk-cli's arguments into what to do: one request to the core, the MCP server, the MCP
// setup text, or the usage text.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/request.h"

namespace tesk::cli {

inline constexpr std::string_view kUsage =
    "usage: tesk <start [--mic NAME] | stop | status | list [--limit N] | devices | set-mic <NAME|auto> | "
    "settings | set-mixed-file <on|off> | quit | mcp [config]> [--json]\n";

namespace parsed {
struct Usage {};      // print the usage text, exit 64
struct McpServer {};  // "mcp"
struct McpConfig {};  // "mcp config …"
struct Command {
  Request request;
  bool json = false;  // "--json" stood anywhere, the command word included
  friend bool operator==(const Command&, const Command&) = default;
};
}  // namespace parsed

using CommandLine = std::variant<parsed::Usage, parsed::McpServer, parsed::McpConfig, parsed::Command>;

// `args` are the process arguments without the program name. Matching is exact and
// case-sensitive; arguments a command does not use are ignored.
CommandLine parse_command_line(std::span<const std::string> args);

// A list limit: decimal digits with an optional leading "+", within 64 bits; anything else gives 5.
std::uint64_t parse_limit(std::string_view text);

}  // namespace tesk::cli
