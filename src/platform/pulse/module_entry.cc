// The entry point of the PulseAudio backend module: the one symbol the loader looks up.

#include "platform/capture_backend.h"
#include "platform/pulse/pulse_capture.h"

// Ownership of the backend passes to the caller; it is destroyed through its virtual destructor.
extern "C" __attribute__((visibility("default"))) tesk::platform::CaptureBackend* tesk_pulse_make_backend() {
  return tesk::platform::pulse::make_pulse_capture(std::nullopt).release();
}
