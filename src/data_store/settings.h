#pragma once
// "settings.json": the user's preferences.

#include <optional>
#include <string>

#include "base/error.h"

namespace tesk {

struct Settings {
  // The microphone the user picked, by its catalogue name; nothing means automatic choice.
  std::optional<std::string> mic_override;
  // Whether a combined "mixed.m4a" is made after each recording.
  bool mixed_file = true;

  // Never fails: a missing, unreadable or invalid file gives the defaults.
  static Settings load();
  // Writes the file durably and atomically.
  [[nodiscard]] Status save() const;

  // The record text and its reading; parse gives nothing for an invalid record.
  [[nodiscard]] std::string to_record() const;
  static std::optional<Settings> parse(std::string text);

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace tesk
