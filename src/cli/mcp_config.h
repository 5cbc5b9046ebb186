#pragma once
// `tesk-cli mcp config`: how to register this program as an MCP server with assistant hosts —
// ready-to-paste commands and a configuration block, or one JSON line for scripts.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace tesk::cli {

// Used when the running executable's path cannot be determined: where the package installs it.
inline constexpr std::string_view kFallbackExecutablePath = "/usr/bin/tesk-cli";

// The canonical path of the running executable (symbolic links resolved), or the fallback path.
std::string executable_path();

// The setup text for an executable at `path`: the human instructions, or with `json` the single
// line {"ok":true,"data":{"args":["mcp"],"command":…,"config":…}}. Both end with a line feed.
std::string mcp_config_text(const std::string& path, bool json);

// Writes the setup text for the running executable to `out`; JSON when any of `args` (the
// program name included) is exactly "--json". Write failures are ignored.
void print_mcp_config(std::span<const std::string> args, std::FILE* out);

}  // namespace tesk::cli
