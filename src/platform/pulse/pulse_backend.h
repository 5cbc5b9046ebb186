#pragma once
// The PulseAudio / PipeWire backend with an explicit server address, for tests that need a
// particular server (or none). make_pulse_backend() is this with libpulse's own server lookup.

#include <memory>
#include <string>

#include "platform/audio_backend.h"

namespace tesk::platform::pulse {

// `server` in libpulse's syntax: "unix:/run/user/1000/pulse/native", "tcp:host:4713", …
std::unique_ptr<AudioBackend> make_backend_for_server(std::string server);

}  // namespace tesk::platform::pulse
