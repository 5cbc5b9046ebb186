/*
 * Builds each path by joining names onto HOME, which is read and checked again on every call.
 * Nothing is cached, so a call to any of these functions can end the process.
 */
#include "data_store/paths.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace tesk {

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME would silently put the recordings in whatever directory is current.
  if (home == nullptr || *home == '\0' || !utf8::is_valid(home)) {
    std::fputs("HOME is not set (or is empty or not valid UTF-8); tesk keeps its data in $HOME/tesk\n", stderr);
    // std::exit does not run the destructors of live local objects, so callers cannot count on
    // their cleanup here.
    std::exit(1);
  }
  return std::filesystem::path(home);
}

std::filesystem::path tesk_dir() { return home_dir() / "tesk"; }
std::filesystem::path state_file() { return tesk_dir() / "state.json"; }
std::filesystem::path settings_file() { return tesk_dir() / "settings.json"; }
std::filesystem::path consent_notice_file() { return tesk_dir() / "consent-notice.json"; }
std::filesystem::path log_file() { return tesk_dir() / "tesk.log"; }
std::filesystem::path lock_file() { return tesk_dir() / "core.lock"; }
std::filesystem::path socket_file() { return tesk_dir() / "tesk.sock"; }
std::filesystem::path on_finish_file() { return tesk_dir() / "on-finish"; }
std::filesystem::path recordings_dir() { return tesk_dir() / "recordings"; }
// With HOME=/home/a this gives /home/a/tesk/recordings/latest.
std::filesystem::path latest_link() { return recordings_dir() / "latest"; }

}  // namespace tesk
