// One request line as the core's socket server handles it: the strict JSON reader and the request
// parser, then the answer line for a refused request.
//
// Checks beyond the sanitizers: a refused line is described with its position (" at line L
// column C"); the answer is one line of JSON; whatever the strict reader accepts, the JSON
// library used for answers and by the MCP server accepts too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "core/ipc/protocol.h"
#include "core/ipc/serialize_response.h"
#include "fuzz_check.h"
#include "protocol/json_reader.h"
#include "protocol/parse_request.h"

using namespace tesk::core;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// True when `message` ends with " at line L column C", L counting from 1.
bool ends_with_position(std::string_view message) {
  const auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  const std::string_view rest = message.substr(at + 9);
  const auto column = rest.find(" column ");
  if (column == std::string_view::npos) return false;
  const std::string_view line = rest.substr(0, column);
  return all_digits(line) && line.front() != '0' && all_digits(rest.substr(column + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = tesk::fuzz::as_text(data, size);
  // The server splits the stream at line feeds, refuses overlong lines and closes a connection
  // whose line is not UTF-8 without answering it: none of those reaches the parser.
  if (line.find('\n') != std::string_view::npos || line.size() > ipc::kMaxLineLength) return 0;
  if (!tesk::utf8::is_valid(line)) return 0;

  {
    tesk::protocol::JsonReader reader(line);
    const bool whole_value = reader.read_value().ok() && !reader.peek_past_space();
    if (whole_value) FUZZ_CHECK(nlohmann::json::accept(line));
  }

  auto request = tesk::protocol::parse_request(line);
  Response response;
  if (request) {
    response = Response::success(nlohmann::json{{"command", static_cast<int>(request->kind)}});
  } else {
    FUZZ_CHECK(ends_with_position(request.error().message()));
    response = Response::failure(std::string(ipc::kBadRequestPrefix) + request.error().message());
  }

  const std::string out = ipc::serialize_response(response);
  FUZZ_CHECK(!out.empty());
  FUZZ_CHECK(out.find('\n') == std::string::npos);
  const auto answer = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(answer.is_object());
  FUZZ_CHECK(answer.at("ok") == response.ok);
  return 0;
}
