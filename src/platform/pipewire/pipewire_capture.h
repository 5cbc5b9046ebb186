#pragma once
// The PipeWire backend: the graph's audio sources (and each sink's monitor) as the input
// devices, capture streams on them, and the default sink's monitor as system audio, all timed by
// the graph's clock.

#include <memory>

#include "platform/capture_backend.h"

namespace tesk::platform::pipewire {

// Talks to the server libpipewire finds by itself (PIPEWIRE_REMOTE, else the runtime
// directory's pipewire-0). Programs reach it through make_pipewire_capture_backend(), which
// loads the backend module first.
std::unique_ptr<CaptureBackend> make_pipewire_capture();

}  // namespace tesk::platform::pipewire
