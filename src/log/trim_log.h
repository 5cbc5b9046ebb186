#pragma once
// Keeps "tesk.log" from growing without bound. The core calls it once at start-up, before the log
// is installed and before any other thread exists.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace tesk {

// When the regular file at `path` (symbolic links followed) is larger than `limit` bytes, cuts it
// down to its last `keep` bytes minus the partial line at the front: everything up to and
// including the first line feed of that tail goes, and a tail without a line feed leaves the file
// empty. A missing path, a file of at most `limit` bytes and anything that is not a regular file
// are left alone with success. I/O errors are returned; after a failed final write the file may
// be shorter than intended.
Status trim_log(const std::filesystem::path& path, std::uint64_t limit, std::uint64_t keep);

}  // namespace tesk
