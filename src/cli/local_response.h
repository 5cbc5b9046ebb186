#pragma once
// The answers the client gives by itself when the core cannot be reached: status, list, devices
// and settings come from the data directory and the device list. Never contacts the core and
// never writes a file.

#include <cstdint>
#include <functional>
#include <optional>

#include "capture/select_backend.h"
#include "cli/core_connection.h"
#include "cli/request.h"
#include "cli/response.h"

namespace tesk::cli {

// status: the last published state (or an idle one) with "core_running": false; list: the
// newest `limit` recordings; devices: the input devices; settings: the preferences. Nothing for
// the other kinds. The device list asks `hardware` (made only then).
std::optional<Response> local_response(RequestKind kind, std::uint64_t limit, capture::BackendOnDemand& hardware);

// The text of request_or_local when nobody answers and there is no local answer.
inline constexpr std::string_view kNotRunningOpenTesk =
    "tesk-core is not running. Run tesk-shell (or tesk-cli start) and try again.";

// For the MCP tools: send_with_launch; on failure the local answer; else the not-running failure.
// Never fails.
Response request_or_local(const Request& request, capture::BackendOnDemand& hardware);

}  // namespace tesk::cli
