#pragma once
// Turning tesk-cli's arguments into what to do: one request to the core, the MCP server, the MCP
// setup text, the help, the version, or a usage error.
//
// The grammar is strict about options and lenient about plain words: a word starting with "-"
// that the command does not know is a usage error, so a mistyped option never runs the command
// (a start above all); plain extra words after a command are ignored. "--help" or "-h" anywhere
// asks for the help and runs nothing. "--" ends the options, for a microphone name that starts
// with "-" (set-mic -- -Odd-Name).

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/request.h"

namespace tesk::cli {

inline constexpr std::string_view kUsage =
    "usage: tesk-cli <start [--mic NAME] | stop | status | list [--limit N] | devices | set-mic <NAME|auto> | "
    "settings | set-mixed-file <on|off> | quit | mcp [config]> [--json]\n"
    "       tesk-cli --help | --version\n";

// The usage followed by what each command does; for --help, on standard output.
extern const std::string_view kHelp;

namespace parsed {
struct Usage {  // a usage error: the problem (empty when there was no argument), the usage text, exit 64
  std::string problem;
};
struct Help {};       // "--help" or "-h": the help on standard output, exit 0
struct Version {};    // "--version": the version on standard output, exit 0
struct McpServer {};  // "mcp"
struct McpConfig {};  // "mcp config"
struct Command {
  Request request;
  bool json = false;  // "--json" stood anywhere, the command word included
  friend bool operator==(const Command&, const Command&) = default;
};
}  // namespace parsed

using CommandLine =
    std::variant<parsed::Usage, parsed::Help, parsed::Version, parsed::McpServer, parsed::McpConfig, parsed::Command>;

// `args` are the process arguments without the program name. Matching is exact and
// case-sensitive.
CommandLine parse_command_line(std::span<const std::string> args);

// A list limit: decimal digits with an optional leading "+", from 1 to the 64-bit maximum;
// nothing for anything else.
std::optional<std::uint64_t> parse_limit(std::string_view text);

}  // namespace tesk::cli
