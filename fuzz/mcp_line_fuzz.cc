// One line of the MCP server (tesk-cli mcp) as it arrives on standard input. Tool calls go to a
// stand-in for the core that answers at once, so nothing here touches a socket or starts a
// process: answers alternate between success (echoing the request) and failure.
//
// Checks beyond the sanitizers: every answer is one line holding a JSON-RPC 2.0 response object
// with exactly one of "result" and "error"; an error carries one of the server's codes; a line
// costs at most one request to the core; the fallback for a line that passed the strict reader
// but not the JSON library never shows.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "cli/mcp_server.h"
#include "fuzz_check.h"

using namespace tesk::cli;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = tesk::fuzz::as_text(data, size);
  // The server reads line by line and stops at the first line that is not UTF-8.
  if (line.find('\n') != std::string_view::npos || !tesk::utf8::is_valid(line)) return 0;

  int requests = 0;
  const Requester core = [&requests](const Request& request) {
    ++requests;
    if (static_cast<int>(request.kind) % 2 == 0) {
      return Response::success(json{{"line", request.to_line()}, {"mic", request.mic.value_or("")}});
    }
    return Response::failure("refused: " + request.to_line());
  };

  const auto reply = handle_mcp_line(line, core);
  FUZZ_CHECK(requests <= 1);
  if (!reply) {
    FUZZ_CHECK(requests == 0);
    return 0;
  }
  FUZZ_CHECK(reply->find('\n') == std::string::npos);
  const json answer = json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(answer.is_object());
  FUZZ_CHECK(answer.value("jsonrpc", "") == "2.0");
  FUZZ_CHECK(answer.contains("id"));
  FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
  if (answer.contains("error")) {
    const json& error = answer["error"];
    const int code = error.at("code").get<int>();
    FUZZ_CHECK(code == kParseError || code == kMethodNotFound || code == kInvalidParams);
    FUZZ_CHECK(error.at("message").is_string());
    FUZZ_CHECK(!(code == kParseError && error["message"] == "invalid JSON"));
  }
  return 0;
}
