#pragma once
// The recording notice: the desktop shell stores the user's acceptance in
// "consent-notice.json"; the core refuses to record until it finds an accepted version.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/date_time.h"
#include "base/error.h"

namespace tesk::consent {

// The notice version the user must have accepted.
inline constexpr uint32_t kNoticeVersion = 1;
inline constexpr std::string_view kNotAcceptedMessage =
    "recording notice not accepted. Run tesk-shell and accept it first.";

struct Acceptance {
  DateTime accepted_at;
  uint32_t version;

  static std::optional<Acceptance> parse(std::string text);
  // The record file text, "version" first, then "accepted_at".
  [[nodiscard]] std::string to_record() const;
};

// Success when `path` holds a valid acceptance of the current notice version; otherwise the
// single "not accepted" message, whatever the cause. Reads the file afresh on every call.
Status require_notice(const std::filesystem::path& path);

// Records that the user accepted the current notice version now (the shell's part; the core
// only reads the record): creates the data directory (ensure_dirs) and replaces `path`
// atomically and durably with a private (0600) record.
Status accept_notice(const std::filesystem::path& path);

}  // namespace tesk::consent
