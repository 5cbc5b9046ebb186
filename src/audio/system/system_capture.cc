#include "audio/system/system_capture.h"

namespace tesk::audio::system {

std::string reword_open_error(const std::string& text) {
  // 'nope' is the status text of the system's permission refusal.
  if (text.find("'nope'") != std::string::npos) return "System Audio Recording permission is required: " + text;
  return "could not start system audio capture: " + text;
}

Result<SystemCapture> SystemCapture::open() {
  auto capture = tesk_system_audio_cleanroom::SystemCapture::open();
  if (!capture) return Error(reword_open_error(capture.error().message()), capture.error());
  return SystemCapture(std::move(*capture));
}

}  // namespace tesk::audio::system
