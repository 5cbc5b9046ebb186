/*
 * Starts the user's program for a finished recording if its path names a regular file, and logs
 * whether the start worked.
 */
#include "hook/finish_hook.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "data_store/paths.h"
#include "log/events.h"

namespace tesk::hook {

namespace {

// stat follows symbolic links; a missing or unreadable path is simply no hook.
bool names_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool run_finish_hook(const std::filesystem::path& folder) {
  const std::filesystem::path hook = on_finish_file();
  // Returning before the spawn keeps an absent hook out of the log.
  if (!names_regular_file(hook)) return false;

  const std::vector<std::string> args = {folder.string()};
  auto child = ChildProcess::spawn(hook, args, folder);
  if (!child) {
    log::on_finish_hook_failed(child.error().message(), hook);
    return false;
  }
  log::on_finish_hook_started(hook, folder);
  // The child is given up here and must not be used afterwards.
  std::move(*child).reap_in_background();
  return true;
}

}  // namespace tesk::hook
