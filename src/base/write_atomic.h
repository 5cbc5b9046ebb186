#pragma once
// Replacing a record file atomically through a sibling temporary file and a rename, so a
// reader always sees a whole old or a whole new file.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tesk {

enum class Durability {
  // Live views rewritten several times a second ("state.json"): no flush before the rename.
  live_view,
  // Records that must survive a power loss ("meta.json", "settings.json"): the temporary
  // file reaches stable storage before it replaces the target, so a crash never leaves an
  // empty record behind a successful rename.
  durable,
};

// Writes `bytes` to target-with-extension-"tmp" (mode 0600), then renames it onto `target`.
// On failure the target keeps its old contents; the temporary file may remain.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    Durability durability = Durability::durable);

// Overwrites `target`'s contents in place, without a temporary file, and syncs it: the last
// resort for a record on a full disk, where rewriting the blocks a file already has needs no free
// space while a new temporary file does. Not atomic: a crash during the write can leave a mix of
// old and new contents.
Status overwrite_in_place(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling used for `target` ("state.json" → "state.tmp").
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

}  // namespace tesk
