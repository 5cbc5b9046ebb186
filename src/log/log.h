#pragma once
// The process-wide structured log of tesk-core. An event is a level, a target (the emitting
// module), a fixed snake_case message and an ordered list of named fields; each event becomes one
// line. Code emits through the typed functions of log/events.h, which check the level first.
//
// Until install() has run every event is dropped, so tesk-cli, which never installs, writes no log.
// Any thread may emit; a real-time audio callback only does so off its normal path.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace tesk::log {

// From most to least severe.
enum class Level : std::uint8_t { error, warn, info, debug, trace };

// The emitting modules, as they appear on each line.
namespace target {
inline constexpr std::string_view kCore = "tesk-core";
inline constexpr std::string_view kRecorder = "tesk_app::recorder";
inline constexpr std::string_view kAudio = "tesk_app::audio";
inline constexpr std::string_view kHook = "tesk_app::hook";
}  // namespace target

// How a field value is written after "name=".
struct Plain {  // without quotes, control characters escaped: display texts such as error descriptions and paths
  std::string_view text;
};
struct Quoted {  // in double quotes with escapes: identifiers and constants
  std::string_view text;
};
using Value = std::variant<Plain, Quoted, std::int64_t, std::uint64_t, double, bool>;

// A named value. Fields only borrow their text: they live for the duration of one emit call.
// A field named "message" is written as its value alone.
struct Field {
  std::string_view name;
  Value value;
};

constexpr Field plain(std::string_view name, std::string_view text) { return {name, Plain{text}}; }
// Paths in their display form. (A template, so that string literals still pick the overload above.)
template <std::same_as<std::filesystem::path> P>
Field plain(std::string_view name, const P& path) {
  return {name, Plain{path.native()}};
}
constexpr Field quoted(std::string_view name, std::string_view text) { return {name, Quoted{text}}; }
template <std::integral T>
requires(!std::same_as<T, bool>) constexpr Field number(std::string_view name, T value) {
  if constexpr (std::is_signed_v<T>) {
    return {name, static_cast<std::int64_t>(value)};
  } else {
    return {name, static_cast<std::uint64_t>(value)};
  }
}
constexpr Field number(std::string_view name, double value) { return {name, value}; }
// Written as true or false.
constexpr Field boolean(std::string_view name, bool value) { return {name, value}; }

namespace detail {
// The most verbose level the installed destination accepts; -1 (nothing) until installation.
inline std::atomic<int> max_level{-1};
}  // namespace detail

// Whether an event at `level` would be written anywhere: one relaxed atomic load, so a filtered
// event costs next to nothing.
inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Writes one event through the installed logger; does nothing before installation or when the
// level is filtered out. Write failures are not reported. Thread-safe.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

// Installs the process-wide logger, once per process, before the first event: appends to
// `log_file` (created with mode 0600) at DEBUG and above; when the file cannot be opened, writes
// to standard output at INFO and above instead, in colour unless NO_COLOR is set to a non-empty
// value. Fails when a logger is already installed.
Status install(const std::filesystem::path& log_file);

// install() for the core's start-up: on failure prints "Unable to install global subscriber: "
// and the reason to standard error and exits the process with status 101.
void install_or_die(const std::filesystem::path& log_file);

}  // namespace tesk::log
