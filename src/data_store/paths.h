#pragma once
// Where everything lives: the data directory "$HOME/tesk" and the files in it. No function
// here touches the file system.

#include <filesystem>

namespace tesk {

// HOME joined with "tesk". A missing, empty or non-UTF-8 HOME is a fatal configuration
// error: the process ends with "HOME is not set…" on standard error and exit status 1.
std::filesystem::path tesk_dir();
// The home directory itself, checked like tesk_dir().
std::filesystem::path home_dir();

std::filesystem::path state_file();           // "state.json"
std::filesystem::path settings_file();        // "settings.json"
std::filesystem::path consent_notice_file();  // "consent-notice.json"
std::filesystem::path log_file();             // "tesk.log"
std::filesystem::path lock_file();            // "core.lock"
std::filesystem::path socket_file();          // "tesk.sock"
std::filesystem::path on_finish_file();       // "on-finish"
std::filesystem::path recordings_dir();       // "recordings"
std::filesystem::path latest_link();          // "recordings/latest"

}  // namespace tesk
