/*
 * Finds a backend's shared library near the running program, loads it and calls its exported
 * factory function. Failures on the way are gathered as text in `why` and end up in the
 * unavailable backend the caller receives.
 */
#include "platform/backend_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/unavailable_capture.h"

namespace tesk::platform {
namespace {

void* open_module(const BackendModule& module, std::string& why) {
  const auto exe = executable_path();
  if (!exe) {
    why = exe.error().chain();
    return nullptr;
  }
  std::error_code ec;
  const auto candidates = module_candidates(exe->parent_path(), module.file);
  for (const std::filesystem::path& candidate : candidates) {
    // With the error code this overload does not throw: a path that cannot be examined counts as
    // absent and the search goes on.
    if (!std::filesystem::exists(candidate, ec)) continue;
    // Never closed: the backend and its threads live until the process ends.
    if (void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    // A file that exists but fails to load ends the search, so its own reason is reported.
    why = ::dlerror();
    return nullptr;
  }
  // Index 1 is the private library folder, so this message depends on the order in
  // module_candidates.
  why = std::string(module.file) + " not found in " + candidates[1].parent_path().lexically_normal().string() +
        " nor beside the program";
  return nullptr;
}

}  // namespace

std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& program_dir, const char* file) {
  return {program_dir / file, program_dir / TESK_MODULE_DIR_FROM_BIN / file, program_dir / ".." / "bin" / file};
}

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
