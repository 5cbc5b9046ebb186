#pragma once
// Loading a sound-system backend that is built as a module of its own (see pulse/CMakeLists.txt
// for why): found beside the running program first, else at its place in the build tree (for
// the tests in build/tests), and asked for its backend through its one exported function.

#include <memory>

#include "platform/capture_backend.h"

namespace tesk::platform {

struct BackendModule {
  const char* file;         // "libtesk_pulse.so"
  const char* build_path;   // the module in the build tree
  const char* entry_point;  // the exported function returning a new CaptureBackend*
  const char* what;         // "PulseAudio": for the reasons given when it cannot be loaded
};

// The module's backend; an unavailable backend with the reason when it cannot be loaded. The
// module stays loaded until the process ends.
std::unique_ptr<CaptureBackend> load_backend_module(const BackendModule& module);

}  // namespace tesk::platform
