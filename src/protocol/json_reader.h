#pragma once
// A strict reader for one line of JSON: a request, an answer or an MCP message. It accepts exactly
// RFC 8259 JSON and describes a problem the way the conventional JSON parsers of our clients'
// world do: a short description, then " at line L column C", where C counts the bytes of line L
// up to the point of the problem (0 before its first byte).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesk::protocol {

// One value as the request parser needs it: scalars with their content, containers by kind only.
struct JsonValue {
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;  // always negative: non-negative integers are unsigned_integer
  double floating = 0;
  std::string string;
};

// How a value is named in a type error: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const JsonValue& value);

// "invalid type: <value>, expected <expected>".
std::string invalid_type(const JsonValue& value, std::string_view expected);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte without taking it; nullopt at the end of the text.
  std::optional<char> peek_past_space();
  // Takes the byte peek_past_space() returned.
  void advance() { ++pos_; }
  // How many bytes have been taken.
  [[nodiscard]] std::size_t position() const { return pos_; }

  // Reads one complete value. Nested containers are checked but not kept.
  Result<JsonValue> read_value();

  // Reads the members of an object whose opening brace has been taken, up to and including the
  // closing brace. For each member, `on_member` gets the key once the colon has been taken and
  // must read the member's value (read_value()) or fail.
  Status read_members(const std::function<Status(std::string key)>& on_member);

  // Counts one more level of nesting before an opening bracket or brace is taken; fails past the
  // nesting limit, which keeps the recursion of read_value() bounded on hostile input.
  Status enter_container();
  void leave_container() { ++remaining_depth_; }

  // A problem just after what has been read.
  [[nodiscard]] Error error(std::string_view description) const { return error_at(pos_, description); }
  // A problem with the byte about to be read.
  [[nodiscard]] Error peek_error(std::string_view description) const;
  // A problem after the first `offset` bytes of the text.
  [[nodiscard]] Error error_at(std::size_t offset, std::string_view description) const;

 private:
  Status read_ident(std::string_view rest);
  Result<JsonValue> read_number(bool positive, std::size_t start);
  Status read_fraction();
  Status read_exponent();
  Result<std::string> read_string_body();
  Status read_escape(std::string& out);
  Result<std::uint16_t> read_hex4();
  Status read_array_rest();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
};

}  // namespace tesk::protocol
