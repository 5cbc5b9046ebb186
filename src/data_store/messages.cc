/*
 * Turns durations, warning codes and status words into text for people. Codes and status words
 * without a text of their own are returned unchanged, so they still reach the reader.
 */
#include "data_store/messages.h"

#include <fmt/format.h>

#include "data_store/meta.h"

namespace tesk {

// The leading unit is not padded, the ones after it are: 65 gives 1:05, 3599 gives 59:59 and 3725
// gives 1:02:05.
std::string format_elapsed(uint64_t seconds) {
  const uint64_t h = seconds / 3600;
  const uint64_t m = (seconds % 3600) / 60;
  const uint64_t s = seconds % 60;
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string mic_unavailable_message(std::optional<std::string_view> name) {
  if (name) {
    return fmt::format(
        "\u201C{}\u201D isn't connected. Pick another microphone (tesk-cli set-mic NAME, or m in tesk-shell) or switch "
        "to Auto (tesk-cli set-mic auto).",
        *name);
  }
  return "No microphone found. Connect a microphone or headset and try again.";
}

std::string sound_server_unreachable_message(std::string_view reason) {
  return fmt::format("The sound server cannot be reached ({}). Check that PipeWire or PulseAudio is running.", reason);
}

std::string warning_text(std::string_view code) {
  if (code == kWarningMicLevelLow) return "the microphone sent only silence (is it muted?)";
  if (code == kWarningAudioDropped) return "some audio was lost: the computer could not keep up";
  if (code == kWarningMixedFileFailed) return "the combined file (mixed.m4a) could not be made";
  if (code == kWarningInterrupted) return "the recording was cut short: tesk-core ended during it";
  // This code carries its own reason after the prefix, so it cannot be matched whole like those
  // above; cutting the prefix off leaves the reason for the sentence.
  if (code.starts_with(kWarningFailedPrefix)) {
    return fmt::format("the recording failed: {}", code.substr(kWarningFailedPrefix.size()));
  }
  // The result is a copy that owns its characters, so it may outlive the view passed in.
  return std::string(code);
}

std::string mixed_status_text(std::string_view status) {
  if (status == "saved") return "saved (mixed.m4a)";
  if (status == "failed") return "failed";
  if (status == "not_created") return "not made (the combined file is off)";
  return std::string(status);
}

}  // namespace tesk
