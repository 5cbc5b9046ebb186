#pragma once
// The application's view of system-audio capture: the tap library's SystemCapture with errors
// reworded for the user (a missing permission is called by its name).

#include "lib/error.h"
#include "system_audio/system_capture.h"

namespace tesk::audio::system {

using SystemChunk = tesk_system_audio_cleanroom::SystemChunk;

class SystemCapture : public tesk_system_audio_cleanroom::SystemCapture {
 public:
  // Opens the tap. Failures read "System Audio Recording permission is required: …" when the
  // system refused permission ('nope'), otherwise "could not start system audio capture: …".
  static Result<SystemCapture> open();

 private:
  explicit SystemCapture(tesk_system_audio_cleanroom::SystemCapture&& capture)
      : tesk_system_audio_cleanroom::SystemCapture(std::move(capture)) {}
};

// The user-facing text for a failed open, from the tap library's error text.
std::string reword_open_error(const std::string& text);

}  // namespace tesk::audio::system
