#pragma once
// The backends of this layer that need no sound system: one that always fails with a reason,
// and the loaders of the PulseAudio and PipeWire modules.

#include <memory>
#include <string>

#include "platform/capture_backend.h"

namespace tesk::platform {

// Every call fails with `reason`, usable() too: a backend that cannot work whatever the sound
// server does (a TESK_AUDIO value naming none, a module that cannot be loaded).
std::unique_ptr<CaptureBackend> make_unavailable_capture(std::string reason);

// Loads the PulseAudio backend module (a few milliseconds) and asks it for its backend; an
// unavailable backend with the reason when the module cannot be loaded.
std::unique_ptr<CaptureBackend> make_pulse_capture_backend();
// The same for the PipeWire backend module.
std::unique_ptr<CaptureBackend> make_pipewire_capture_backend();

// True when a PipeWire server listens where libpipewire would connect by default (PIPEWIRE_REMOTE,
// the runtime directory's pipewire-0). A local socket connect, answered at once; nothing is
// loaded and no server is started.
bool pipewire_server_answers();

}  // namespace tesk::platform
