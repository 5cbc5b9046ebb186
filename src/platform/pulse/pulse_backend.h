#pragma once
// The PulseAudio / PipeWire backend with an explicit server address, for tests that need a
// particular server (or none).

#include <memory>
#include <string>

#include "platform/audio_backend.h"

namespace tesk::platform::pulse {

// libpulse's own server lookup (PULSE_SERVER, the user's runtime directory, …). Programs reach it
// through make_pulse_backend(), which loads the backend module first.
std::unique_ptr<AudioBackend> make_default_backend();

// `server` in libpulse's syntax: "unix:/run/user/1000/pulse/native", "tcp:host:4713", …
std::unique_ptr<AudioBackend> make_backend_for_server(std::string server);

}  // namespace tesk::platform::pulse
