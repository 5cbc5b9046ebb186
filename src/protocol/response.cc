#include "protocol/response.h"

#include "protocol/json_reader.h"

namespace tesk::protocol {
namespace {

using nlohmann::json;

std::string dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// A nested value's pretty text shifted right by one level, for the members of the outer object.
std::string indented(const json& value) {
  std::string text = pretty_json(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Strings never hold a raw line feed (it is escaped), so every line feed is a line break.
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

std::string compact_json(const json& value) { return dump(value, -1); }
std::string pretty_json(const json& value) { return dump(value, 2); }

Result<Response> Response::parse(std::string_view text) {
  // The strict reader first: it bounds the nesting, so that writing the value out again (which
  // recurses) cannot run out of stack on a hostile answer.
  JsonReader reader(text);
  if (auto checked = reader.read_value(); !checked) return Error("invalid response: " + checked.error().message());
  if (reader.peek_past_space()) return Error("invalid response: " + reader.peek_error("trailing characters").message());
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return Error(std::string("invalid response: ") + e.what());
  }
  if (!value.is_object()) return Error("invalid response: not an object");
  const auto ok = value.find("ok");
  if (ok == value.end()) return Error("invalid response: missing field `ok`");
  if (!ok->is_boolean()) return Error("invalid response: `ok` is not a boolean");
  Response response;
  response.ok = ok->get<bool>();
  if (const auto data = value.find("data"); data != value.end()) response.data = std::move(*data);
  if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
    if (!error->is_string()) return Error("invalid response: `error` is not a string");
    response.error = error->get<std::string>();
  }
  return response;
}

std::string Response::to_compact() const {
  std::string out = ok ? R"({"ok":true)" : R"({"ok":false)";
  if (data) out += R"(,"data":)" + compact_json(*data);
  if (error) out += R"(,"error":)" + compact_json(json(*error));
  out += '}';
  return out;
}

std::string Response::to_pretty() const {
  std::string out = ok ? "{\n  \"ok\": true" : "{\n  \"ok\": false";
  if (data) out += ",\n  \"data\": " + indented(*data);
  if (error) out += ",\n  \"error\": " + pretty_json(json(*error));
  out += "\n}";
  return out;
}

}  // namespace tesk::protocol
