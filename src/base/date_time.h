#pragma once
// Local date-times as the record files store them: an instant plus the UTC offset it is
// shown in, written and read in RFC 3339 form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk {

class DateTime {
 public:
  using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

  // Now, in the local time zone.
  static DateTime now_local();
  // The instant shown in the local time zone (the offset in force at that instant).
  static DateTime local(Instant instant);
  // The instant shown at a fixed offset from UTC, in seconds east.
  static DateTime at_offset(Instant instant, int32_t offset_sec) { return DateTime(instant, offset_sec); }
  // 1970-01-01T00:00:00Z: the value of fields not yet set.
  static DateTime epoch() { return DateTime(Instant{}, 0); }

  // Reads RFC 3339 ("T", "t" or a space between date and time; "Z", "z" or ±HH:MM) and
  // returns the same instant in the local time zone. Nothing for anything else.
  static std::optional<DateTime> parse_rfc3339(std::string_view text);

  // RFC 3339 in this value's own offset: fraction of 0, 3, 6 or 9 digits, then "Z" for a
  // zero offset or ±HH:MM, e.g. 2025-03-07T09:05:12.345678+01:00.
  [[nodiscard]] std::string to_rfc3339() const;
  // strftime-style rendering of the wall-clock time in this value's own offset.
  [[nodiscard]] std::string format(const char* strftime_pattern) const;

  [[nodiscard]] Instant instant() const { return instant_; }
  [[nodiscard]] int32_t offset_sec() const { return offset_sec_; }

  // Equal when both the instant and the offset agree.
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  DateTime(Instant instant, int32_t offset_sec) : instant_(instant), offset_sec_(offset_sec) {}

  Instant instant_;
  int32_t offset_sec_;
};

}  // namespace tesk
