#pragma once
// The fixed texts of the MCP server: its identity, the instructions for the assistant and the
// eight tool descriptors. Every text an assistant host sees about tesk lives here.

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "protocol/command.h"

namespace tesk::cli::mcp {

inline constexpr std::string_view kServerName = "tesk";
inline constexpr std::string_view kServerVersion = kVersion;
// Answered to an initialize that does not name a protocol version of its own.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The "instructions" member of the initialize result.
extern const std::string_view kInstructions;

struct Tool {
  protocol::Command command;  // the request a call sends; its arguments fill the command's member
  std::string_view name;
  std::string_view description;
  bool read_only;  // read-only tools change nothing; the others are not destructive either
};

// The tools in the order tools/list presents them.
extern const std::array<Tool, 8> kTools;

// The tool of that exact (case-sensitive) name.
std::optional<Tool> find_tool(std::string_view name);

// {"name", "description", "inputSchema", "annotations"} of one tool.
nlohmann::json tool_descriptor(const Tool& tool);
// The result of tools/list: {"tools": [descriptors in table order]}.
nlohmann::json tool_list();
// The result of initialize, echoing `protocol_version`.
nlohmann::json initialize_result(std::string_view protocol_version);

}  // namespace tesk::cli::mcp
