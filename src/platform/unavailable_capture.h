#pragma once
// The backends of this layer that need no sound system: one that always fails with a reason,
// and the loader of the PulseAudio module.

#include <memory>
#include <string>

#include "platform/capture_backend.h"

namespace tesk::platform {

// Every call fails with `reason`.
std::unique_ptr<CaptureBackend> make_unavailable_capture(std::string reason);

// Loads the PulseAudio backend module (a few milliseconds) and asks it for its backend; an
// unavailable backend with the reason when the module cannot be loaded.
std::unique_ptr<CaptureBackend> make_pulse_capture_backend();

}  // namespace tesk::platform
