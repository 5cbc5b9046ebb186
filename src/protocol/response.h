#pragma once
// The answer to one request: what the core sends, what the client reads back, and what the
// client builds itself (from the data directory, or for a failure it detected). On the wire
// {"ok":true,"data":…} or {"ok":false,"error":"…"}.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tesk::protocol {

struct Response {
  bool ok = false;
  std::optional<nlohmann::json> data;  // objects hold their members in ascending byte order of keys
  std::optional<std::string> error;

  static Response success(nlohmann::json data) { return Response{true, std::move(data), std::nullopt}; }
  static Response failure(std::string error) { return Response{false, std::nullopt, std::move(error)}; }

  // Reads one answer line (the line feed may be present or not). "ok" must be a boolean; "data"
  // is any value; "error" a text (null counts as absent); other members are ignored. Fails with
  // the JSON reader's description, also for an empty answer.
  static Result<Response> parse(std::string_view text);

  // {"ok":…,"data":…,"error":…} compactly, members in that order, absent ones left out.
  [[nodiscard]] std::string to_compact() const;
  // The same members, two-space indented, one member or element per line, ": " between key and
  // value, no line end after the closing brace.
  [[nodiscard]] std::string to_pretty() const;

  friend bool operator==(const Response&, const Response&) = default;
};

// `value` as compact or two-space-indented JSON; invalid UTF-8 inside strings becomes U+FFFD.
std::string compact_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::json& value);

}  // namespace tesk::protocol
