#pragma once
// Every event tesk-core logs, one function each. The parameters are the event's fields in the
// order they are written; a disabled level returns after one atomic load, before any field is
// built.
//
// How values are written after "name=":
// - plain (no quotes, control characters escaped so a value stays on its line): error descriptions (pass
// Error::message(), the outermost text), paths and
//   folders, the macOS version, warning texts, the sample format description;
// - quoted and escaped: the version, build and architecture constants; the recording id and
//   device names (names often contain spaces, and quotes keep the end of the value visible);
//   fixed words such as the switch reason and the mixed-file status; the warning list;
// - numbers: counts, rates, durations and seconds; true/false for flags.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/version.h"
#include "log/log.h"

namespace tesk::log {

inline constexpr std::string_view kCoreVersion = kVersion;
inline constexpr std::string_view kCoreBuild = "46";

// ---- tesk-core ----

// INFO at start-up. `macos`: the system version text or "unknown"; `arch`: the architecture the
// program was built for, such as "aarch64".
inline void tesk_core_starting(std::string_view macos, std::string_view arch) {
  if (!enabled(Level::info)) return;
  const Field f[] = {quoted("version", kCoreVersion), quoted("build", kCoreBuild), plain("macos", macos),
                     quoted("arch", arch)};
  emit(Level::info, target::kCore, "tesk_core_starting", f);
}

// INFO when the single-instance lock cannot be taken.
inline void another_core_is_running(std::string_view error) {
  if (!enabled(Level::info)) return;
  const Field f[] = {plain("error", error)};
  emit(Level::info, target::kCore, "another_core_is_running", f);
}

// WARN with the number of recordings marked as interrupted at start-up.
inline void marked_interrupted_recordings(std::uint64_t stale) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {number("stale", stale)};
  emit(Level::warn, target::kCore, "marked_interrupted_recordings", f);
}

// INFO when the parent shell has gone and the core is about to exit.
inline void shell_gone_exiting() {
  if (!enabled(Level::info)) return;
  emit(Level::info, target::kCore, "shell_gone_exiting");
}

// INFO once the socket listens at `path`.
inline void ipc_listening(const std::filesystem::path& path) {
  if (!enabled(Level::info)) return;
  const Field f[] = {plain("path", path)};
  emit(Level::info, target::kCore, "ipc_listening", f);
}

// ERROR when the socket cannot be bound.
inline void ipc_bind_failed(std::string_view error) {
  if (!enabled(Level::error)) return;
  const Field f[] = {plain("error", error)};
  emit(Level::error, target::kCore, "ipc_bind_failed", f);
}

// ERROR when the socket's mode cannot be set to 0600.
inline void ipc_permissions_failed(std::string_view error) {
  if (!enabled(Level::error)) return;
  const Field f[] = {plain("error", error)};
  emit(Level::error, target::kCore, "ipc_permissions_failed", f);
}

// WARN when "state.json" cannot be written.
inline void state_save_failed(std::string_view error) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {plain("error", error)};
  emit(Level::warn, target::kCore, "state_save_failed", f);
}

// WARN for a recorder Warning; the text follows the message without a field name.
inline void recorder_warning(std::string_view text) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {plain("message", text)};
  emit(Level::warn, target::kCore, "recorder_warning", f);
}

// ---- tesk_app::recorder ----

// Why the microphone changed.
enum class SwitchReason : std::uint8_t { selected, automatic };

inline std::string_view to_string(SwitchReason reason) {
  return reason == SwitchReason::selected ? "selected" : "automatic";
}

// ERROR when a recording ends with an error. `recording`: the recording id (the folder's name).
inline void recorder_failed(std::string_view recording, std::string_view error) {
  if (!enabled(Level::error)) return;
  const Field f[] = {quoted("recording", recording), plain("error", error)};
  emit(Level::error, target::kRecorder, "recorder_failed", f);
}

// INFO once both tracks are being written.
inline void recording_started(std::string_view recording, std::string_view mic, std::string_view system,
                              std::uint32_t mic_rate, std::uint32_t system_rate, bool mixed_file) {
  if (!enabled(Level::info)) return;
  const Field f[] = {quoted("recording", recording),     quoted("mic", mic),
                     quoted("system", system),           number("mic_rate", mic_rate),
                     number("system_rate", system_rate), boolean("mixed_file", mixed_file)};
  emit(Level::info, target::kRecorder, "recording_started", f);
}

// WARN when the start-up probe heard only digital silence from `mic`.
inline void mic_digital_silence(std::string_view mic, std::uint64_t frames) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {quoted("mic", mic), number("frames", frames)};
  emit(Level::warn, target::kRecorder, "mic_digital_silence", f);
}

// INFO after the recording moved from one microphone to another.
inline void mic_switched(std::string_view from, std::string_view to, SwitchReason reason) {
  if (!enabled(Level::info)) return;
  const Field f[] = {quoted("from", from), quoted("to", to), quoted("reason", to_string(reason))};
  emit(Level::info, target::kRecorder, "mic_switched", f);
}

// WARN with the frames the microphone lost; at_sec is left out when the clock read earlier than
// the start of the recording.
inline void microphone_samples_dropped(std::uint64_t dropped, std::optional<std::uint64_t> at_sec) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {number("dropped", dropped), number("at_sec", at_sec.value_or(0))};
  emit(Level::warn, target::kRecorder, "microphone_samples_dropped", std::span(f, at_sec ? 2 : 1));
}

// WARN with the frames the system capture lost; at_sec as above.
inline void system_samples_dropped(std::uint64_t dropped, std::optional<std::uint64_t> at_sec) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {number("dropped", dropped), number("at_sec", at_sec.value_or(0))};
  emit(Level::warn, target::kRecorder, "system_samples_dropped", std::span(f, at_sec ? 2 : 1));
}

// WARN when the combined file could not be made; the recording still succeeds.
inline void mixed_file_failed(std::string_view error) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {plain("error", error)};
  emit(Level::warn, target::kRecorder, "mixed_file_failed", f);
}

// INFO when a recording has been finalized. `mixed`: "saved", "failed" or "not_created";
// `warnings`: the recording's warnings joined with ",".
inline void recording_stopped(std::string_view recording, std::uint64_t duration_sec, std::uint64_t mic_dropped_ms,
                              std::uint64_t system_dropped_ms, std::uint64_t mic_switches, std::string_view mixed,
                              std::string_view warnings) {
  if (!enabled(Level::info)) return;
  const Field f[] = {quoted("recording", recording),
                     number("duration_sec", duration_sec),
                     number("mic_dropped_ms", mic_dropped_ms),
                     number("system_dropped_ms", system_dropped_ms),
                     number("mic_switches", mic_switches),
                     quoted("mixed", mixed),
                     quoted("warnings", warnings)};
  emit(Level::info, target::kRecorder, "recording_stopped", f);
}

// ---- tesk_app::audio ----

// ERROR from the microphone stream's error callback.
inline void microphone_stream_error(std::string_view error) {
  if (!enabled(Level::error)) return;
  const Field f[] = {plain("error", error)};
  emit(Level::error, target::kAudio, "microphone_stream_error", f);
}

// ERROR when a microphone buffer arrives in a sample format outside the supported table. `other`:
// the format's description.
inline void unsupported_microphone_sample_format(std::string_view other) {
  if (!enabled(Level::error)) return;
  const Field f[] = {plain("other", other)};
  emit(Level::error, target::kAudio, "unsupported_microphone_sample_format", f);
}

// ---- tesk_app::hook ----

// INFO when the "on-finish" program has been started for `folder`.
inline void on_finish_hook_started(const std::filesystem::path& hook, const std::filesystem::path& folder) {
  if (!enabled(Level::info)) return;
  const Field f[] = {plain("hook", hook), plain("folder", folder)};
  emit(Level::info, target::kHook, "on_finish_hook_started", f);
}

// WARN when the "on-finish" program could not be started.
inline void on_finish_hook_failed(std::string_view error, const std::filesystem::path& hook) {
  if (!enabled(Level::warn)) return;
  const Field f[] = {plain("error", error), plain("hook", hook)};
  emit(Level::warn, target::kHook, "on_finish_hook_failed", f);
}

}  // namespace tesk::log
