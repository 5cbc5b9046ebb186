#pragma once
// "state.json": what the core is doing right now, for the desktop shell and the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "base/error.h"

namespace tesk {

struct StateMic {
  std::string device;    // microphone in use, or the text shown instead
  bool level_ok = true;  // false after only very low levels since the start
  float level = 0.0F;    // latest microphone level

  friend bool operator==(const StateMic&, const StateMic&) = default;
};

struct StateSystem {
  std::string device;  // default output device
  float level = 0.0F;  // latest system-audio level

  friend bool operator==(const StateSystem&, const StateSystem&) = default;
};

struct AppState {
  std::string status;  // "idle", "starting", "recording", "stopping"; free text for readers
  std::optional<std::string> folder;
  std::optional<DateTime> started_at;
  uint64_t elapsed_sec = 0;
  StateMic mic;
  StateSystem system;
  std::optional<std::string> last_error;
  DateTime updated_at = DateTime::epoch();

  // The record of an idle core, stamped now.
  static AppState idle(std::string mic, std::string system);
  // Nothing when "state.json" is missing, unreadable or invalid.
  static std::optional<AppState> load();
  // Writes "state.json" atomically; no flush, it is a live view rewritten constantly.
  [[nodiscard]] Status save() const;
  // The same with the record's text already made by to_record().
  [[nodiscard]] static Status save_text(std::string_view record_text);

  [[nodiscard]] std::string to_record() const;
  static std::optional<AppState> parse(std::string text);

  friend bool operator==(const AppState&, const AppState&) = default;
};

}  // namespace tesk
