#pragma once
// "meta.json": one recording's metadata, kept current by the recorder while it runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/date_time.h"
#include "base/error.h"

namespace tesk {

enum class RecordingStatus { recording, done, failed, interrupted };

std::string_view to_string(RecordingStatus s);
std::optional<RecordingStatus> recording_status_from(std::string_view s);

struct MetaTracks {
  std::string mic = "mic.wav";
  std::string system = "system.wav";
  std::optional<std::string> mixed;  // "mixed.m4a" once the combined file was made

  friend bool operator==(const MetaTracks&, const MetaTracks&) = default;
};

struct DeviceSwitch {
  uint64_t at_sec = 0;  // whole seconds after the start
  std::string device;   // the microphone that took over

  friend bool operator==(const DeviceSwitch&, const DeviceSwitch&) = default;
};

struct MetaDevices {
  std::string mic;
  std::string system;
  std::vector<DeviceSwitch> switches;

  friend bool operator==(const MetaDevices&, const MetaDevices&) = default;
};

struct DroppedAudio {
  uint64_t mic_ms = 0;
  uint64_t system_ms = 0;

  [[nodiscard]] bool empty() const { return mic_ms == 0 && system_ms == 0; }
  friend bool operator==(const DroppedAudio&, const DroppedAudio&) = default;
};

// The warnings a recording's record can carry (warning_text in messages.h puts them in words).
inline constexpr std::string_view kWarningMicLevelLow = "mic_level_low";
inline constexpr std::string_view kWarningAudioDropped = "audio_dropped";
inline constexpr std::string_view kWarningMixedFileFailed = "mixed_file_failed";
inline constexpr std::string_view kWarningInterrupted = "interrupted: core exited during recording";
// Followed by the reason a recording failed.
inline constexpr std::string_view kWarningFailedPrefix = "failed: ";

struct Meta {
  RecordingStatus status = RecordingStatus::recording;
  DateTime started_at = DateTime::epoch();
  uint64_t duration_sec = 0;
  uint32_t sample_rate = 0;  // of the microphone track
  MetaTracks tracks;
  MetaDevices devices;
  DroppedAudio dropped;
  std::vector<std::string> warnings;

  // Nothing when folder/"meta.json" is missing, unreadable or invalid.
  static std::optional<Meta> load(const std::filesystem::path& folder);
  // Writes folder/"meta.json" durably and atomically.
  [[nodiscard]] Status save(const std::filesystem::path& folder) const;

  // "saved" when a mixed file is named, else "failed" when the exact warning
  // "mixed_file_failed" is present, else "not_created".
  [[nodiscard]] std::string_view mixed_status() const;
  // The stop summary: folder, status, duration_sec, tracks, mixed_status, dropped (always)
  // and warnings, with sorted keys.
  [[nodiscard]] nlohmann::json result(std::string_view folder) const;

  [[nodiscard]] std::string to_record() const;
  static std::optional<Meta> parse(std::string text);

  friend bool operator==(const Meta&, const Meta&) = default;
};

// The tracks object as the summaries and replies show it ("mixed" only when present).
nlohmann::json tracks_json(const MetaTracks& t);
// The dropped object, always with both values.
nlohmann::json dropped_json(const DroppedAudio& d);

}  // namespace tesk
