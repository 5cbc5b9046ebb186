#pragma once
// The text of one log line:
//
//   2025-03-14T09:26:53.589793Z  INFO tesk-core: tesk_core_starting version="0.1.1" macos=14.5
//
// the UTC time with microseconds, the 5-character level column, the target, ": ", the message
// and " name=value" per field, then a line feed. The renderer works on spdlog's log record: the
// record's logger name is the target and its payload the message with its fields, so events of
// the facility and text that libraries log through spdlog come out alike.

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "log/log.h"

namespace tesk::log {

using Buffer = spdlog::memory_buf_t;
using TimePoint = spdlog::log_clock::time_point;

// Marks a time that could not be read from the clock; rendered as "<unknown time>".
inline constexpr TimePoint kUnknownTime = TimePoint::min();

// "ERROR", " WARN", " INFO", "DEBUG" or "TRACE".
std::string_view level_column(Level level);
// spdlog's levels in the same five columns; critical shares ERROR.
std::string_view level_column(spdlog::level::level_enum level);

spdlog::level::level_enum to_spdlog(Level level);
// Our level for spdlog's: critical counts as Error; nothing for off.
std::optional<Level> from_spdlog(spdlog::level::level_enum level);

// Appends raw text to a line buffer.
void append(Buffer& out, std::string_view text);

// 2025-03-14T09:26:53.589793Z (microseconds truncated), or "<unknown time>".
void append_time(Buffer& out, TimePoint time);
// `text` in double quotes; quote, backslash, \n, \r, \t and \0 escaped with a backslash, other
// control characters as \u{hex}; every other byte, UTF-8 included, as is.
void append_quoted(Buffer& out, std::string_view text);
// `text` unquoted, with control characters escaped as append_quoted does them, so that a value
// can never end its line or forge another; quotes, backslashes and every other byte as they are.
void append_plain(Buffer& out, std::string_view text);
// The message followed by " name=value" for each field (just " value" for a field named message).
void append_event(Buffer& out, std::string_view message, std::span<const Field> fields);

// Renders whole lines for spdlog sinks. Sets the record's colour range to the level column.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, Buffer& dest) override;
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace tesk::log
