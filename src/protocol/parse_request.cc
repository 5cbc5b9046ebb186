#include "protocol/parse_request.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/json_reader.h"

namespace tesk::protocol {
namespace {

constexpr std::string_view kTagName = "cmd";

// A member other than "cmd", kept until the command is known.
struct Member {
  std::string key;
  JsonValue value;
  std::size_t end = 0;  // offset just past the value, where problems with it are reported
};

std::string unknown_variant(std::string_view name) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected one of ";
  for (const CommandInfo& row : kCommands) {
    if (row.command != kCommands.front().command) out += ", ";
    out += '`';
    out += row.name;
    out += '`';
  }
  return out;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// "mic": a string, or null for none.
Result<std::optional<std::string>> to_mic(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::null) return std::optional<std::string>();
  if (v.kind == JsonValue::Kind::string) return std::optional<std::string>(v.string);
  return Error(invalid_type(v, "a string"));
}

// "limit": an integer from 0 to 2^64 - 1.
Result<std::uint64_t> to_limit(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::unsigned_integer) return v.unsigned_integer;
  if (v.kind == JsonValue::Kind::signed_integer) {
    return Error("invalid value: integer `" + std::to_string(v.signed_integer) + "`, expected u64");
  }
  return Error(invalid_type(v, "u64"));
}

// "enabled": true or false.
Result<bool> to_enabled(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::boolean) return v.boolean;
  return Error(invalid_type(v, "a boolean"));
}

// The member `name` converted by `convert`; nullopt when absent. Members are checked in the order
// they appear, so a bad first value is reported before a repetition.
template <class T, class Convert>
Result<std::optional<T>> take_member(const std::vector<Member>& members, std::string_view name,
                                     const JsonReader& reader, Convert convert) {
  std::optional<T> out;
  for (const Member& m : members) {
    if (m.key != name) continue;
    if (out) return reader.error_at(m.end, duplicate_field(name));
    auto converted = convert(m.value);
    if (!converted) return reader.error_at(m.end, converted.error().message());
    out.emplace(std::move(*converted));
  }
  return out;
}

// The request of `command` with its member (if it has one) taken from `members`.
Result<Request> build(Command command, const std::vector<Member>& members, const JsonReader& reader,
                      std::size_t object_end) {
  Request request = Request::of(command);
  const Argument argument = info(command).argument;
  const std::string_view key = argument_key(argument);
  switch (argument) {
    case Argument::mic: {
      auto mic = take_member<std::optional<std::string>>(members, key, reader, to_mic);
      if (!mic) return mic.error();
      request.mic = std::move(*mic).value_or(std::nullopt);
      break;
    }
    case Argument::limit: {
      auto limit = take_member<std::uint64_t>(members, key, reader, to_limit);
      if (!limit) return limit.error();
      request.limit = limit->value_or(kDefaultLimit);
      break;
    }
    case Argument::enabled: {
      auto enabled = take_member<bool>(members, key, reader, to_enabled);
      if (!enabled) return enabled.error();
      if (!*enabled) return reader.error_at(object_end, missing_field(key));
      request.enabled = **enabled;
      break;
    }
    case Argument::none: break;
  }
  return request;
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
  JsonReader reader(line);
  if (reader.peek_past_space() != '{') {
    auto value = reader.read_value();
    if (!value) return value.error();
    return reader.error(invalid_type(*value, "internally tagged enum Request"));
  }

  if (auto s = reader.enter_container(); !s) return s.error();
  reader.advance();
  std::optional<Command> command;
  std::vector<Member> members;
  const Status read = reader.read_members([&](std::string key) -> Status {
    if (key == kTagName) {
      if (command) return reader.error(duplicate_field(kTagName));
      auto value = reader.read_value();
      if (!value) return value.error();
      if (value->kind != JsonValue::Kind::string) return reader.error(invalid_type(*value, "variant identifier"));
      command = find_command(value->string);
      // An unknown command is refused as soon as it is read, before the rest of the object.
      if (!command) return reader.error(unknown_variant(value->string));
      return {};
    }
    auto value = reader.read_value();
    if (!value) return value.error();
    members.push_back({std::move(key), std::move(*value), reader.position()});
    return {};
  });
  reader.leave_container();
  if (!read) return read.error();

  const std::size_t object_end = reader.position();
  if (!command) return reader.error_at(object_end, missing_field(kTagName));
  auto request = build(*command, members, reader, object_end);
  if (!request) return request;
  if (reader.peek_past_space()) return reader.peek_error("trailing characters");
  return request;
}

}  // namespace tesk::protocol
