#include "data_store/recording_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_util.h"
#include "data_store/data_dir.h"
#include "data_store/paths.h"

namespace tesk {

namespace fs = std::filesystem;

Result<fs::path> new_recording_folder(const DateTime& start) {
  if (Status s = ensure_dirs(); !s) return s.error();
  const std::string name = start.format("%Y-%m-%d-%H%M");
  const fs::path base = recordings_dir();
  fs::path candidate = base / name;
  for (unsigned long long n = 2;; ++n) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      // Taken between the check and now (another process): try the next name.
      if (::mkdir(candidate.c_str(), 0700) == 0) break;
      if (errno != EEXIST) return Error::last_os();
    }
    candidate = base / (name + "-" + std::to_string(n));
  }
  if (Status s = file::chmod(candidate, 0700); !s) return s.error();
  return candidate;
}

Status update_latest_link(const fs::path& folder) {
  if (Status s = file::check_path(folder); !s) return s;
  const fs::path link = latest_link();
  ::unlink(link.c_str());  // usually absent; a failure shows up in symlink() below

  // The last component, ignoring a trailing separator and "." components.
  fs::path last;
  for (const auto& part : folder) {
    if (!part.empty() && part != ".") last = part;
  }
  const bool ordinary = !last.empty() && last != "." && last != ".." && last != last.root_path();
  const fs::path target = ordinary ? last : folder;
  if (::symlink(target.c_str(), link.c_str()) != 0) return Error::last_os();
  return {};
}

}  // namespace tesk
