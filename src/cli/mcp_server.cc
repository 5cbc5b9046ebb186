#include "cli/mcp_server.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "cli/mcp_tools.h"
#include "protocol/json_reader.h"

namespace tesk::cli {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxListLimit = 100;

// A JSON-RPC error: code and message.
struct RpcError {
  int code;
  std::string message;
};

using Outcome = std::variant<json, RpcError>;  // a result or an error

std::string answer(const json& id, const Outcome& outcome) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}};
  if (const auto* result = std::get_if<json>(&outcome)) {
    message["result"] = *result;
  } else {
    const auto& error = std::get<RpcError>(outcome);
    message["error"] = {{"code", error.code}, {"message", error.message}};
  }
  return compact_json(message);
}

// The member `key` of `value` when `value` is an object holding it, else nullptr.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

// The text of member `key`, or nothing when it is missing or not a text.
std::optional<std::string> text_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The member `key` of the arguments; nothing when it is missing or null (not given).
const json* given(const json& arguments, std::string_view key) {
  const json* m = member(arguments, key);
  return m && !m->is_null() ? m : nullptr;
}

// The request a tool call stands for, or the invalid-params error when its arguments lie outside
// the tool's input schema. Tools without arguments send their command as it is; tesk_start always
// asks for the automatic microphone.
std::variant<Request, RpcError> tool_request(RequestKind command, const json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) return RpcError{kInvalidParams, "arguments must be an object"};
  Request request = Request::of(command);
  switch (command) {
    case RequestKind::list: {
      const json* limit = given(arguments, "limit");
      if (!limit) break;
      const bool in_range = limit->is_number_unsigned() && limit->get<std::uint64_t>() >= 1 &&
                            limit->get<std::uint64_t>() <= kMaxListLimit;
      if (!in_range) return RpcError{kInvalidParams, "limit must be a whole number from 1 to 100"};
      request.limit = limit->get<std::uint64_t>();
      break;
    }
    case RequestKind::set_mixed_file: {
      const json* enabled = member(arguments, "enabled");
      if (!enabled || !enabled->is_boolean()) return RpcError{kInvalidParams, "enabled must be a boolean"};
      request.enabled = enabled->get<bool>();
      break;
    }
    case RequestKind::set_mic: {
      // A missing, empty or "auto" name means the automatic microphone.
      const json* name = given(arguments, "name");
      if (name && !name->is_string()) return RpcError{kInvalidParams, "name must be a text"};
      if (name && !name->get_ref<const std::string&>().empty() && name->get_ref<const std::string&>() != "auto") {
        request.mic = name->get<std::string>();
      }
      break;
    }
    default: break;
  }
  return request;
}

Outcome call_tool(const json& params, const Requester& request) {
  const std::string name = text_member(params, "name").value_or("");
  const auto tool = mcp::find_tool(name);
  if (!tool) return RpcError{kInvalidParams, "unknown tool: " + name};

  const json* arguments = member(params, "arguments");
  auto built = tool_request(tool->command, arguments ? *arguments : json());
  if (auto* error = std::get_if<RpcError>(&built)) return std::move(*error);

  const Response response = request(std::get<Request>(built));
  return json{{"content", json::array({{{"type", "text"}, {"text", response.to_pretty()}}})},
              {"isError", !response.ok}};
}

Outcome dispatch(const json& message, const Requester& request) {
  const std::string method = text_member(message, "method").value_or("");
  const json* params_member = member(message, "params");
  const json params = params_member && params_member->is_object() ? *params_member : json::object();

  if (method == "initialize") {
    const auto version = text_member(params, "protocolVersion");
    return mcp::initialize_result(version ? *version : mcp::kDefaultProtocolVersion);
  }
  if (method == "ping") return json::object();
  if (method == "tools/list") return mcp::tool_list();
  if (method == "tools/call") return call_tool(params, request);
  return RpcError{kMethodNotFound, "method not found: " + method};
}

// Decodes the code point that starts at `i` and advances past it; nothing for a malformed
// sequence (callers hand in valid UTF-8, so this only guards against misuse).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += length;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Lines of a stream, read whole however long they are (embedded NUL bytes included).
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}

  // The next line without its "\n" and a "\r" just before it; nothing at the end of the input
  // or when reading fails. The view lasts until the next call.
  std::optional<std::string_view> next() {
    char* buffer = buffer_.release();
    const ssize_t n = ::getline(&buffer, &capacity_, in_);
    buffer_.reset(buffer);
    if (n < 0) return std::nullopt;
    std::string_view line(buffer, static_cast<std::size_t>(n));
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return line;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }  // getline allocates with malloc
  };
  std::FILE* in_;
  std::unique_ptr<char, Free> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace

bool is_unicode_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = next_code_point(text, i);
    if (!cp || !is_white_space(*cp)) return false;
  }
  return true;
}

std::optional<std::string> handle_mcp_line(std::string_view line, const Requester& request) {
  if (is_unicode_blank(line)) return std::nullopt;

  // The strict reader decides what is valid JSON and describes the problem; it also bounds the
  // nesting depth before the value is built.
  protocol::JsonReader reader(line);
  auto value = reader.read_value();
  if (!value) return answer(nullptr, RpcError{kParseError, value.error().message()});
  if (reader.peek_past_space()) {
    return answer(nullptr, RpcError{kParseError, reader.peek_error("trailing characters").message()});
  }
  if (value->kind != protocol::JsonValue::Kind::object) return std::nullopt;

  json message;
  try {
    message = json::parse(line.begin(), line.end());
  } catch (const json::exception&) {
    // Not expected: the reader accepts no more than this parser does.
    return answer(nullptr, RpcError{kParseError, "invalid JSON"});
  }
  const auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  return answer(*id, dispatch(message, request));
}

int run_mcp_server(std::FILE* in, std::FILE* out, const Requester& request) {
  LineReader lines(in);
  while (const auto line = lines.next()) {
    if (!utf8::is_valid(*line)) return 0;
    auto reply = handle_mcp_line(*line, request);
    if (!reply) continue;
    reply->push_back('\n');
    // A host that closed its end only makes these fail; serving goes on until the input ends.
    const bool written = std::fwrite(reply->data(), 1, reply->size(), out) == reply->size();
    const bool flushed = std::fflush(out) == 0;
    if (!written || !flushed) std::clearerr(out);
  }
  return 0;
}

}  // namespace tesk::cli
