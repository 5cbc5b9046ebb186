// make_pulse_backend(): loads the PulseAudio backend module on first use (see CMakeLists.txt for
// why it is a module) and asks it for the backend.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/unavailable_capture.h"

namespace tesk::platform {
namespace {

constexpr const char* kModuleName = "libtesk_pulse.so";
constexpr const char* kEntryPoint = "tesk_pulse_make_backend";

// The module beside the running program, else the build tree's.
void* open_module(std::string& why) {
  std::error_code ec;
  const auto exe = executable_path();
  for (const std::filesystem::path& candidate : {exe ? exe->parent_path() / kModuleName : std::filesystem::path(),
                                                 std::filesystem::path(TESK_PULSE_MODULE_BUILD_PATH)}) {
    if (candidate.empty() || !std::filesystem::exists(candidate, ec)) continue;
    // Never closed: the backend and its threads live until the process ends.
    if (void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    why = ::dlerror();
  }
  if (why.empty()) why = std::string(kModuleName) + " not found beside the program";
  return nullptr;
}

}  // namespace

std::unique_ptr<CaptureBackend> make_pulse_capture_backend() {
  std::string why;
  void* module = open_module(why);
  if (module == nullptr) return make_unavailable_capture("the PulseAudio backend could not be loaded: " + why);
  using Make = CaptureBackend* (*)();
  const auto make = reinterpret_cast<Make>(::dlsym(module, kEntryPoint));
  if (make == nullptr) return make_unavailable_capture("the PulseAudio backend module has no entry point");
  return std::unique_ptr<CaptureBackend>(make());
}

}  // namespace tesk::platform
