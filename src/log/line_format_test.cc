/*
 * Checks the line renderer from the bottom up: first the functions that append a time stamp,
 * quoted text and an event to a Buffer, then LineFormatter driven as a sink would drive it. The
 * tables compare whole strings, so a changed space or escape fails a case. render() builds a
 * spdlog record around a fixed time from pi_day(), formats it, and returns the line with the
 * colour range that the formatter left in the record.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tesk::log {
namespace {

using namespace std::chrono;

// The size is passed along because the buffer carries no terminating NUL.
std::string str(const Buffer& b) { return std::string(b.data(), b.size()); }

// 2025-03-14T09:26:53 UTC plus `nanos`.
TimePoint pi_day(long long nanos) {
  // The sum has nanosecond precision and must convert to TimePoint without a cast, so this
  // compiles only where the clock's own unit is at least that fine. The truncation case depends on
  // it: its last three digits would otherwise be gone before append_time sees them.
  return TimePoint(sys_days{year{2025} / March / 14} + hours{9} + minutes{26} + seconds{53} + nanoseconds{nanos});
}

TEST(LogFormat, TimeStampIsUtcWithMicroseconds) {
  struct Case {
    const char* name;
    TimePoint time;
    const char* expected;
  };
  // 589793999 ns is 589793.999 microseconds, so rounding would print .589794 where truncation
  // prints .589793. One microsecond before the epoch has to be split by flooring, into second -1
  // plus 999999 microseconds; dividing towards zero would give second 0 and a negative fraction.
  const Case cases[] = {
      {"microseconds are truncated, not rounded", pi_day(589793999), "2025-03-14T09:26:53.589793Z"},
      {"a whole second has six zeros", pi_day(0), "2025-03-14T09:26:53.000000Z"},
      {"the epoch", TimePoint{}, "1970-01-01T00:00:00.000000Z"},
      {"before the epoch counts down from the previous second", TimePoint{} - microseconds{1},
       "1969-12-31T23:59:59.999999Z"},
      {"a clock that could not be read", kUnknownTime, "<unknown time>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    append_time(out, c.time);
    EXPECT_EQ(str(out), c.expected);
  }
}

TEST(LogFormat, QuotedTextIsEscaped) {
  struct Case {
    std::string in;
    const char* expected;
  };
  // The NUL case passes its length of 5 because construction from a bare literal would stop after
  // "nul" and never test the escape.
  const Case cases[] = {
      {"", R"("")"},
      {"aarch64", R"("aarch64")"},
      {"USB \"Pro\" Mic", R"("USB \"Pro\" Mic")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0!", 5), R"("nul\0!")"},
      {"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
      {"Mikrofon (Büro) 🎙", "\"Mikrofon (Büro) 🎙\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Buffer out;
    append_quoted(out, c.in);
    EXPECT_EQ(str(out), c.expected);
  }
}

TEST(LogFormat, FieldsFollowTheMessage) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    const char* expected;
  };
  const std::filesystem::path path = "/home/u/tesk/recordings/2025-03-14 09-26-53";
  // The explicit length keeps the text after the embedded NUL: 11 bytes up to and including the
  // NUL, then a space and "Büro", whose ü takes two bytes in UTF-8, make 17.
  const std::string controls("\"a\\b\"\n\r\t\x01\x7f\0 Büro", 17);
  // Fields borrow their text, so `path` and `controls` are named objects that outlive this table.
  // The number case covers the three routes through number(): unsigned (3u, UINT64_MAX), signed
  // (-7) and the double overload (2.5).
  const Case cases[] = {
      {"no fields: the message alone", {}, "event"},
      {"plain text as is, spaces included",
       {plain("error", "No such file or directory (os error 2)")},
       "event error=No such file or directory (os error 2)"},
      {"plain text keeps quotes and backslashes, escapes control characters",
       {plain("error", controls)},
       "event error=\"a\\b\"\\n\\r\\t\\u{1}\\u{7f}\\0 Büro"},
      {"a path in its display form",
       {plain("folder", path)},
       "event folder=/home/u/tesk/recordings/2025-03-14 09-26-53"},
      {"quoted text", {quoted("version", "0.1.1")}, R"(event version="0.1.1")"},
      {"numbers",
       {number("stale", 3u), number("delta", -7), number("max", UINT64_MAX), number("ratio", 2.5)},
       "event stale=3 delta=-7 max=18446744073709551615 ratio=2.5"},
      {"flags", {boolean("on", true), boolean("off", false)}, "event on=true off=false"},
      {"a field named message shows its value only",
       {plain("message", "Selected microphone is not available")},
       "event Selected microphone is not available"},
      {"order is kept", {number("b", 2), number("a", 1)}, "event b=2 a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    append_event(out, "event", c.fields);
    EXPECT_EQ(str(out), c.expected);
  }
}

// Renders a record the way a sink does.
std::string render(Level level, std::string_view target, std::string_view payload, TimePoint time,
                   std::size_t* colour_start = nullptr, std::size_t* colour_end = nullptr) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  Buffer out;
  // The formatter writes the colour range into the record even though it takes it as const, so the
  // range may be read only after this call.
  LineFormatter().format(msg, out);
  if (colour_start) *colour_start = msg.color_range_start;
  if (colour_end) *colour_end = msg.color_range_end;
  return str(out);
}

TEST(LogFormat, StartupLineLayout) {
  const Field fields[] = {quoted("version", "0.1.1"), quoted("build", "46"), plain("macos", "14.5"),
                          quoted("arch", "aarch64")};
  Buffer payload;
  append_event(payload, "tesk_core_starting", fields);
  EXPECT_EQ(render(Level::info, "tesk-core", str(payload), pi_day(589793000)),
            "2025-03-14T09:26:53.589793Z  INFO tesk-core: tesk_core_starting version=\"0.1.1\" build=\"46\" "
            "macos=14.5 arch=\"aarch64\"\n");
}

TEST(LogFormat, LevelColumnIsFiveWideAndMarkedForColour) {
  struct Case {
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {Level::error, "2025-03-14T09:26:53.000000Z ERROR t: m\n"},
      {Level::warn, "2025-03-14T09:26:53.000000Z  WARN t: m\n"},
      {Level::info, "2025-03-14T09:26:53.000000Z  INFO t: m\n"},
      {Level::debug, "2025-03-14T09:26:53.000000Z DEBUG t: m\n"},
      {Level::trace, "2025-03-14T09:26:53.000000Z TRACE t: m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::size_t start = 0;
    std::size_t end = 0;
    const std::string line = render(c.level, "t", "m", pi_day(0), &start, &end);
    EXPECT_EQ(line, c.line);
    // The range must span the full column, padding included: for warn it is 28 to 33, which cuts
    // out " WARN" with its leading space.
    EXPECT_EQ(line.substr(start, end - start), level_column(c.level));
    EXPECT_EQ(start, 28u);  // right after the time stamp and its space
  }
}

}  // namespace
}  // namespace tesk::log
