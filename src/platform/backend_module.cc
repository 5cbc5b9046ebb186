#include "platform/backend_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/unavailable_capture.h"

namespace tesk::platform {
namespace {

// The module beside the running program, else the build tree's.
void* open_module(const BackendModule& module, std::string& why) {
  std::error_code ec;
  const auto exe = executable_path();
  for (const std::filesystem::path& candidate :
       {exe ? exe->parent_path() / module.file : std::filesystem::path(), std::filesystem::path(module.build_path)}) {
    if (candidate.empty() || !std::filesystem::exists(candidate, ec)) continue;
    // Never closed: the backend and its threads live until the process ends.
    if (void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    why = ::dlerror();
  }
  if (why.empty()) why = std::string(module.file) + " not found beside the program";
  return nullptr;
}

}  // namespace

std::unique_ptr<CaptureBackend> load_backend_module(const BackendModule& module) {
  std::string why;
  void* handle = open_module(module, why);
  const std::string what = module.what;
  if (handle == nullptr) return make_unavailable_capture("the " + what + " backend could not be loaded: " + why);
  using Make = CaptureBackend* (*)();
  const auto make = reinterpret_cast<Make>(::dlsym(handle, module.entry_point));
  if (make == nullptr) return make_unavailable_capture("the " + what + " backend module has no entry point");
  return std::unique_ptr<CaptureBackend>(make());
}

}  // namespace tesk::platform
