#pragma once
// Creating and securing the data directory. Everything the system creates there is private
// to the user: directories 0700, files 0600, set explicitly so the umask does not matter.

#include <filesystem>

#include "base/error.h"

namespace tesk {

// Creates the data directory and "recordings" (with any missing parents) and sets both to
// exactly 0700, also when they already existed with wider permissions.
Status ensure_dirs();

// Renames "Tesk" (an earlier release's name) to "tesk" inside `parent`, by way of
// ".tesk-renaming", unless "tesk" already exists there.
Status lowercase_old_dir(const std::filesystem::path& parent);

// Core start-up: migrates the old directory name, creates the tree and re-applies the
// private permissions to the known files and to every recording folder and the files
// directly inside it. Stops at the first failure.
Status secure_existing_data();

// mkdir -p where every directory created gets `mode`.
Status create_directories(const std::filesystem::path& dir, unsigned mode);

}  // namespace tesk
