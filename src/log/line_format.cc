/*
 * Builds the text of log lines by appending to a buffer the caller owns. append_event() joins a
 * message with its fields and picks plain or quoted escaping for each value by its type.
 * LineFormatter::format() puts time, level and logger name in front of a finished payload and ends
 * the line. It escapes that payload with append_plain(), which leaves quotes and backslashes
 * alone, so escapes already written by append_event() are not doubled.
 */
#include "log/line_format.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace tesk::log {

void append(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

namespace {

// Merges several lambdas into one visitor whose call operators overload each other.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14, which clang-tidy uses).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// For Plain, Quoted and bool the exact overloads win over the generic one, which leaves the
// remaining alternatives to fmt's default form.
void append_value(Buffer& out, const Value& value) {
  std::visit(Overloaded{
                 [&](Plain v) { append_plain(out, v.text); },
                 [&](Quoted v) { append_quoted(out, v.text); },
                 [&](bool v) { append(out, v ? "true" : "false"); },
                 [&](auto v) { fmt::format_to(std::back_inserter(out), "{}", v); },
             },
             value);
}

}  // namespace

// Every result is five characters wide, so the logger names after it line up.
std::string_view level_column(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?????";
}

// critical is folded into error, so converting there and back turns it into err. Values with no
// counterpart, such as off, give nothing.
std::optional<Level> from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::error;
    default: return std::nullopt;
  }
}

std::string_view level_column(spdlog::level::level_enum level) {
  const auto ours = from_spdlog(level);
  return ours ? level_column(*ours) : "?????";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

void append_time(Buffer& out, TimePoint time) {
  using namespace std::chrono;
  if (time == kUnknownTime) {
    append(out, "<unknown time>");
    return;
  }
  const auto since_epoch = time.time_since_epoch();
  // floor rounds down for times before 1970 too, which keeps the fraction non-negative: -0.25 s
  // becomes second -1 plus 750000 microseconds.
  const auto secs = floor<seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r fails when the year does not fit in tm; tm must not be printed then.
  if (gmtime_r(&t, &tm) == nullptr) {
    append(out, "<unknown time>");
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

namespace {

// Control characters as escapes (\n, \r, \t, \0, otherwise \u{hex}); with `quoting`, also the
// quote and the backslash. Every other byte, UTF-8 included, as is.
void append_escaped(Buffer& out, std::string_view text, bool quoting) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // values below 0x20, so the comparison uses the unsigned value.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
      case '\\':
        if (quoting) out.push_back('\\');
        out.push_back(c);
        break;
      case '\n': append(out, "\\n"); break;
      case '\r': append(out, "\\r"); break;
      case '\t': append(out, "\\t"); break;
      case '\0': append(out, "\\0"); break;
      default:
        if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

void append_quoted(Buffer& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
}

void append_plain(Buffer& out, std::string_view text) { append_escaped(out, text, false); }

void append_event(Buffer& out, std::string_view message, std::span<const Field> fields) {
  append(out, message);
  for (const Field& f : fields) {
    out.push_back(' ');
    // A field named "message" is written as its bare value, which is how recorder_warning() puts
    // its text straight after the event name.
    if (f.name != "message") {
      append(out, f.name);
      out.push_back('=');
    }
    append_value(out, f.value);
  }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, Buffer& dest) {
  append_time(dest, msg.time);
  dest.push_back(' ');
  // The range covers just the level column, padding included, so a colouring sink leaves the rest
  // of the line uncoloured.
  msg.color_range_start = dest.size();
  append(dest, level_column(msg.level));
  msg.color_range_end = dest.size();
  dest.push_back(' ');
  append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append(dest, ": ");
  // Text logged by libraries is kept to one line like the events' own plain values.
  append_plain(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  dest.push_back('\n');
}

// format() works from its arguments alone, so a fresh object is a full copy.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

}  // namespace tesk::log
