#pragma once
// One tesk-cli command: send the request (launching the shell for a start), fall back to the
// local answer when the core cannot be reached, print, and give the exit status.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "cli/command_line.h"
#include "cli/core_connection.h"
#include "cli/response.h"

namespace tesk::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;      // the core answered "ok": false, or a stop timed out
inline constexpr int kExitUnreachable = 2;  // no core and no local answer
inline constexpr int kExitUsage = 64;

inline constexpr std::string_view kNotRunning = "tesk-core is not running";
inline constexpr std::string_view kStopTimedOut =
    "stop response timed out; saving may still be in progress. Check tesk-cli status and tesk-cli list --json "
    "before retrying.";

// The outside world of a command, passed in so tests can stand in for the core.
struct CoreLink {
  std::function<Exchange(const Request&)> send;                              // send_with_launch
  std::function<std::optional<Response>(RequestKind, std::uint64_t)> local;  // local_response
};

int run_command(const parsed::Command& command, const CoreLink& link, std::FILE* out, std::FILE* err);

}  // namespace tesk::cli
