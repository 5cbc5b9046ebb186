#pragma once
// `tesk-cli mcp`: a Model Context Protocol server on a pair of streams. JSON-RPC 2.0, one message
// per line; it answers initialize, ping, tools/list and tools/call, and turns each tool call into
// one request to tesk-core. It writes nothing but protocol lines.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/request.h"
#include "cli/response.h"

namespace tesk::cli {

// Carries out one request and always yields a response (in production: request_or_local).
using Requester = std::function<Response(const Request&)>;

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The answer to one input line (without its line end; valid UTF-8), as one compact JSON object
// without a line end; nothing for a blank line, a notification (an object without "id") or a
// value that is not an object. Calls `request` once for a tool call that reaches the core.
std::optional<std::string> handle_mcp_line(std::string_view line, const Requester& request);

// True when `text` holds nothing but Unicode white space (also when it is empty).
bool is_unicode_blank(std::string_view text);

// Serves requests from `in` one after another, writing each answer as one line to `out` and
// flushing it at once; write failures are ignored. Returns 0 at the end of the input, when
// reading fails, or at the first line that is not valid UTF-8. Blocks for the length of each
// tool call.
int run_mcp_server(std::FILE* in, std::FILE* out, const Requester& request);

}  // namespace tesk::cli
