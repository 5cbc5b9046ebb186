/*
 * Resolves /proc/self/exe to an absolute path, or returns the system's error with context.
 */
#include "platform/executable_path.h"

#include <cstdlib>
#include <memory>

namespace tesk::platform {

Result<std::filesystem::path> executable_path() {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free rather than delete.
  const std::unique_ptr<char, Free> resolved(::realpath("/proc/self/exe", nullptr));
  if (!resolved) return Error::last_os().context("cannot locate the running program");
  return std::filesystem::path(resolved.get());
}

}  // namespace tesk::platform
