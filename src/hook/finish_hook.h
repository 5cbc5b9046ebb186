#pragma once
// The finish hook: the user's own program "on-finish" in the data directory, started after
// every finished recording (to transcribe or upload it, for example). Its presence is the
// switch; there is no setting.

#include <filesystem>

namespace tesk::hook {

// Starts "on-finish" with `folder` (the recording folder) as its only argument and as its
// working directory, standard streams on /dev/null, environment inherited. Returns true if it
// started. A missing hook (no regular file at the path, symbolic links followed) returns
// false silently; a hook that cannot be started (for example not executable) is logged as
// on_finish_hook_failed and returns false. A started hook is logged as on_finish_hook_started.
//
// Never waits for the program: it runs on by itself, concurrently with the core and later
// recordings. Once it ends, a background thread collects its exit status so it does not stay
// behind as a zombie. Blocks only for starting the process.
bool run_finish_hook(const std::filesystem::path& folder);

}  // namespace tesk::hook
