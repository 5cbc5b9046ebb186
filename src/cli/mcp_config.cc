/*
 * Produces the setup text for registering the executable as an MCP server. Both forms are built
 * around the same configuration object, and print_mcp_config picks the form from the arguments and
 * writes the result in one go.
 */
#include "cli/mcp_config.h"

#include <nlohmann/json.hpp>

#include "cli/response.h"
#include "platform/executable_path.h"

namespace tesk::cli {
namespace {

using nlohmann::json;

// The path as a shell command shows it: in single quotes when it contains a space.
std::string shown(const std::string& path) {
  if (path.find(' ') == std::string::npos) return path;
  return "'" + path + "'";
}

}  // namespace

std::string executable_path() {
  const auto path = platform::executable_path();
  return path ? path->string() : std::string(kFallbackExecutablePath);
}

std::string mcp_config_text(const std::string& path, bool json_form) {
  const json entry = {{"command", path}, {"args", json::array({"mcp"})}};
  // Nested pairs become objects, giving {"mcpServers":{"tesk":{"args":["mcp"],"command":path}}}.
  const json config = {{"mcpServers", {{"tesk", entry}}}};
  if (json_form) {
    const json data = {{"args", json::array({"mcp"})}, {"command", path}, {"config", config}};
    return Response::success(data).to_compact() + "\n";
  }
  // Quoting is for the shell commands only; the configuration keeps the bare path, because there
  // it is a JSON string.
  const std::string command = shown(path);
  std::string out;
  out += "tesk runs as an MCP server with this command:\n\n  " + command + " mcp\n\n";
  out += "Claude Code:\n  claude mcp add -s user tesk -- " + command + " mcp\n\n";
  out += "Codex:\n  codex mcp add tesk -- " + command + " mcp\n\n";
  out += "Claude Desktop, Cursor, Windsurf and other apps: add this to the app's MCP config.\n\n";
  out += pretty_json(config) + "\n";
  return out;
}

void print_mcp_config(std::span<const std::string> args, std::FILE* out) {
  bool json_form = false;
  // Looks at each argument, whatever its position, so unrelated extra words do no harm.
  for (const std::string& arg : args) json_form = json_form || arg == "--json";
  const std::string text = mcp_config_text(executable_path(), json_form);
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

}  // namespace tesk::cli
