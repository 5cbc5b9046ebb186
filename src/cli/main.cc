// tesk-cli: drives tesk-core from a terminal, and runs as an MCP server for AI assistants.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "base/version.h"
#include "capture/select_backend.h"
#include "cli/command_line.h"
#include "cli/local_response.h"
#include "cli/mcp_config.h"
#include "cli/mcp_server.h"
#include "cli/run_command.h"

namespace {

// The data directory hangs off HOME; without it nothing can be found or sent.
bool home_is_set() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' && tesk::utf8::is_valid(home);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tesk::cli;  // NOLINT: a program's entry point
  // Writes to a vanished peer (core, pipe, MCP host) fail with an error instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> all(argv, argv + argc);
  // The hardware, for the offline device list only: made when that list is asked for.
  tesk::capture::BackendOnDemand hardware;

  const std::span<const std::string> args = all.empty() ? std::span<const std::string>() : std::span(all).subspan(1);

  const CommandLine command_line = parse_command_line(args);
  if (const auto* usage = std::get_if<parsed::Usage>(&command_line)) {
    if (!usage->problem.empty()) std::fprintf(stderr, "tesk-cli: %s\n", usage->problem.c_str());
    std::fputs(kUsage.data(), stderr);
    return kExitUsage;
  }
  if (std::holds_alternative<parsed::Help>(command_line)) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return kExitOk;
  }
  if (std::holds_alternative<parsed::Version>(command_line)) {
    std::printf("tesk-cli %.*s\n", static_cast<int>(tesk::kVersion.size()), tesk::kVersion.data());
    return kExitOk;
  }
  if (std::holds_alternative<parsed::McpConfig>(command_line)) {
    print_mcp_config(all, stdout);
    return kExitOk;
  }
  if (std::holds_alternative<parsed::McpServer>(command_line)) {
    // The MCP stream must carry protocol lines only: a missing HOME becomes a tool error.
    return run_mcp_server(stdin, stdout, [&hardware](const Request& request) {
      return home_is_set() ? request_or_local(request, hardware) : Response::failure("HOME is not set");
    });
  }
  if (!home_is_set()) {
    std::fputs("HOME is not set\n", stderr);
    return 1;
  }
  const CoreLink link{
      [](const Request& r) { return send_with_launch(r); },
      [&hardware](RequestKind kind, std::uint64_t limit) { return local_response(kind, limit, hardware); }};
  return run_command(std::get<parsed::Command>(command_line), link, stdout, stderr);
}
