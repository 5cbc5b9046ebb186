#include "data_store/messages.h"

#include <fmt/format.h>

namespace tesk {

std::string format_elapsed(uint64_t seconds) {
  const uint64_t h = seconds / 3600;
  const uint64_t m = (seconds % 3600) / 60;
  const uint64_t s = seconds % 60;
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string mic_unavailable_message(std::optional<std::string_view> name) {
  if (name) {
    return fmt::format("\u201C{}\u201D isn't connected. Pick another microphone above or switch to Auto.", *name);
  }
  return "No microphone found. Connect a microphone or headset and try again.";
}

std::string sound_server_unreachable_message(std::string_view reason) {
  return fmt::format("The sound server cannot be reached ({}). Check that PipeWire or PulseAudio is running.", reason);
}

}  // namespace tesk
