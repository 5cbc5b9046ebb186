#pragma once
// The commands a client can send to tesk-core: each one's "cmd" text and the one member it may
// carry. The request parser, the request writer and the MCP tools all read this table, so a new
// command is a new row here plus its handler in the core.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tesk::protocol {

// In the order of kCommands, which is also the order the "unknown variant" error lists them.
enum class Command : std::uint8_t { start, stop, status, list, devices, settings, set_mixed_file, set_mic, quit };

// The member a command carries besides "cmd".
enum class Argument : std::uint8_t {
  none,
  mic,      // "mic": a microphone name, or null (absent: null) for the automatic choice
  limit,    // "limit": how many recordings, 0 to 2^64 - 1 (absent: kDefaultLimit)
  enabled,  // "enabled": true or false, required
};

inline constexpr std::uint64_t kDefaultLimit = 5;

struct CommandInfo {
  Command command;
  std::string_view name;  // the value of "cmd"
  Argument argument;
};

inline constexpr std::array<CommandInfo, 9> kCommands = {{
    {Command::start, "start", Argument::mic},
    {Command::stop, "stop", Argument::none},
    {Command::status, "status", Argument::none},
    {Command::list, "list", Argument::limit},
    {Command::devices, "devices", Argument::none},
    {Command::settings, "settings", Argument::none},
    {Command::set_mixed_file, "set_mixed_file", Argument::enabled},
    {Command::set_mic, "set_mic", Argument::mic},
    {Command::quit, "quit", Argument::none},
}};

constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
  }
  return true;
}
static_assert(rows_follow_the_enum(), "kCommands lists the commands in the order of the enum");

constexpr const CommandInfo& info(Command command) { return kCommands[static_cast<std::size_t>(command)]; }

// The "cmd" text of a command.
constexpr std::string_view command_name(Command command) { return info(command).name; }

// The command of that exact "cmd" text.
constexpr std::optional<Command> find_command(std::string_view name) {
  for (const CommandInfo& row : kCommands) {
    if (row.name == name) return row.command;
  }
  return std::nullopt;
}

// The member name of an argument ("mic", "limit", "enabled"); empty for none.
constexpr std::string_view argument_key(Argument argument) {
  switch (argument) {
    case Argument::mic: return "mic";
    case Argument::limit: return "limit";
    case Argument::enabled: return "enabled";
    case Argument::none: break;
  }
  return {};
}

}  // namespace tesk::protocol
