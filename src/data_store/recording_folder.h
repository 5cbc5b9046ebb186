#pragma once
// Recording folders under "recordings", named after the local start time, and the
// "latest" link that points at the most recently finished one.

#include <filesystem>

#include "base/date_time.h"
#include "base/error.h"

namespace tesk {

// Creates a fresh folder "recordings/YYYY-MM-DD-HHMM" for `start` (in its own offset),
// adding "-2", "-3", … while the name is taken by anything. Mode 0700.
Result<std::filesystem::path> new_recording_folder(const DateTime& start);

// Points "recordings/latest" at `folder`: a relative link to the folder's own name when it
// ends in an ordinary name, otherwise to the path as given.
Status update_latest_link(const std::filesystem::path& folder);

}  // namespace tesk
