/*
 * Brings the data tree into its private state, passing the first error back to the caller.
 * secure_existing_data() renames the old directory, then creates what is missing, then narrows the
 * modes of what was there. The rename must come first: lowercase_old_dir() does nothing once
 * "tesk" exists, so creating it earlier would leave the old data behind.
 */
#include "data_store/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/file_util.h"
#include "base/utf8.h"
#include "data_store/paths.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

Error from_error_code(const std::error_code& ec) { return Error::os(ec.value()); }

// Visits each entry of `dir`; the first listing or reading failure is returned.
template <class F>
Status for_each_entry(const fs::path& dir, F&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (Status s = visit(*it); !s) return s;
  }
  // A failed increment(ec) turns the iterator into the end iterator, so the loop just stops;
  // without this check a broken listing would pass for a complete one.
  if (ec) return from_error_code(ec);
  return {};
}

Status create_private_dir(const fs::path& dir) {
  // mkdir() applies the umask and leaves existing directories as they are, so the mode is set
  // again afterwards.
  if (Status s = create_directories(dir, 0700); !s) return s;
  return file::chmod(dir, 0700);
}

}  // namespace

Status create_directories(const fs::path& dir, unsigned mode) {
  if (Status s = file::check_path(dir); !s) return s;
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::os(EEXIST);
  }
  const fs::path parent = dir.parent_path();
  // The recursion ends at an empty parent for a relative path, and at the root, which is its own
  // parent.
  if (!parent.empty() && parent != dir) {
    if (Status s = create_directories(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory between the stat() above
  // and this call.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Error::last_os();
  return {};
}

Status ensure_dirs() {
  if (Status s = create_private_dir(tesk_dir()); !s) return s;
  return create_private_dir(recordings_dir());
}

Status lowercase_old_dir(const fs::path& parent) {
  // The old name is only noted, because "tesk" may still follow in the listing. Comparing listed
  // names also tells the two spellings apart where the file system ignores case and a lookup of
  // either would succeed.
  bool seen_old = false;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() != 4 || !utf8::is_valid(name)) continue;
    if (name == "tesk") return {};  // the lower-case directory exists: nothing to migrate
    if (name == "Tesk") seen_old = true;
  }
  if (ec) return from_error_code(ec);
  if (!seen_old) return {};
  const fs::path staging = parent / ".tesk-renaming";
  // Two steps, so the move also works where names differing only in case are the same file.
  if (std::rename((parent / "Tesk").c_str(), staging.c_str()) != 0) return Error::last_os();
  if (std::rename(staging.c_str(), (parent / "tesk").c_str()) != 0) return Error::last_os();
  return {};
}

Status secure_existing_data() {
  const fs::path home = home_dir();
  if (Status s = lowercase_old_dir(home); !s) return s;
  if (Status s = ensure_dirs(); !s) return s;

  const fs::path dir = tesk_dir();
  for (const char* name : {"state.json", "settings.json", "tesk.log", "core.lock"}) {
    struct stat st {};
    // Files that do not exist yet are skipped; they are not created here.
    if (::lstat((dir / name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // a symbolic link and its target are left alone
    if (Status s = file::chmod(dir / name, 0600); !s) return s;
  }

  return for_each_entry(recordings_dir(), [](const fs::directory_entry& folder) -> Status {
    std::error_code ec;
    // The entry's own type: the "latest" link is not followed.
    if (!folder.is_directory(ec) || folder.is_symlink(ec)) return {};
    if (Status s = file::chmod(folder.path(), 0700); !s) return s;
    return for_each_entry(folder.path(), [](const fs::directory_entry& f) -> Status {
      std::error_code ec2;
      // Subdirectories are passed over as well, so nothing deeper than the recording folder
      // changes.
      if (f.is_symlink(ec2) || !f.is_regular_file(ec2)) return {};
      return file::chmod(f.path(), 0600);
    });
  });
}

}  // namespace tesk
