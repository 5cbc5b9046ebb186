#pragma once
// The PulseAudio backend (also what PipeWire's PulseAudio server speaks): sources as the input
// devices, record streams on them, and the default sink's monitor as system audio.

#include <memory>
#include <optional>
#include <string>

#include "platform/capture_backend.h"

namespace tesk::platform::pulse {

// `server` in libpulse's syntax ("unix:/run/user/1000/pulse/native", "tcp:host:4713", …);
// nothing for libpulse's own lookup (PULSE_SERVER, the user's runtime directory, …). Programs
// reach the default one through make_capture_backend(), which loads the backend module first.
std::unique_ptr<CaptureBackend> make_pulse_capture(std::optional<std::string> server);

}  // namespace tesk::platform::pulse
