#pragma once
// Loading a sound-system backend that is built as a module of its own (see pulse/CMakeLists.txt
// for why), found relative to the running program so that an installed copy works wherever its
// prefix lies, and asked for its backend through its one exported function.

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/capture_backend.h"

namespace tesk::platform {

struct BackendModule {
  const char* file;         // "libtesk_pulse.so"
  const char* entry_point;  // the exported function returning a new CaptureBackend*
  const char* what;         // "PulseAudio": for the reasons given when it cannot be loaded
};

// The places the module is looked for, first found wins, relative to the folder of the running
// program: beside it (build/bin holds the programs and the modules), the installed private
// library folder (bin/../lib/tesk or as installed), and the build tree's bin/ beside tests/.
std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& program_dir, const char* file);

// The module's backend; an unavailable backend with the reason when it cannot be loaded. The
// module stays loaded until the process ends.
std::unique_ptr<CaptureBackend> load_backend_module(const BackendModule& module);

}  // namespace tesk::platform
