// make_pulse_capture_backend(): loads the PulseAudio backend module on first use (see
// CMakeLists.txt for why it is a module) and asks it for the backend.

#include "platform/backend_module.h"
#include "platform/unavailable_capture.h"

namespace tesk::platform {

std::unique_ptr<CaptureBackend> make_pulse_capture_backend() {
  return load_backend_module(BackendModule{"libtesk_pulse.so", "tesk_pulse_make_backend", "PulseAudio"});
}

}  // namespace tesk::platform
