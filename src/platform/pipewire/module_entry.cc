// The entry point of the PipeWire backend module: the one symbol the loader looks up.

#include "platform/capture_backend.h"
#include "platform/pipewire/pipewire_capture.h"

// Ownership of the backend passes to the caller; it is destroyed through its virtual destructor.
extern "C" __attribute__((visibility("default"))) tesk::platform::CaptureBackend* tesk_pipewire_make_backend() {
  return tesk::platform::pipewire::make_pipewire_capture().release();
}
