/*
 * Replaces a record's contents by filling a sibling file and renaming it, or by rewriting the
 * target itself. Both ways check the path first and return at the first error, leaving the
 * descriptor's destructor to close the file.
 */
#include "base/write_atomic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/file_util.h"

namespace tesk {

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, Durability durability) {
  if (Status s = file::check_path(target); !s) return s;
  const std::filesystem::path tmp = temporary_path_for(target);
  auto fd = file::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fd.error();
  // A stale temporary file may have wider permissions than the record should.
  if (Status s = file::fchmod(fd->get(), 0600); !s) return s;
  if (Status s = file::write_all(fd->get(), bytes); !s) return s;
  if (durability == Durability::durable) {
    if (Status s = file::full_sync(fd->get()); !s) return s;
  }
  // Closed by hand because the destructor cannot report a failed close, and such a failure must
  // stop the rename.
  if (Status s = fd->close(); !s) return s;
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return Error::last_os();
  return {};
}

Status overwrite_in_place(const std::filesystem::path& target, std::string_view bytes) {
  if (Status s = file::check_path(target); !s) return s;
  auto fd = file::open(target, O_WRONLY | O_CREAT, 0600);
  if (!fd) return fd.error();
  if (Status s = file::write_all(fd->get(), bytes); !s) return s;
  // The open omits O_TRUNC, so an old tail is still there: 3 bytes written over 19 leave 16 to
  // cut.
  if (::ftruncate(fd->get(), static_cast<off_t>(bytes.size())) != 0) return Error::last_os();
  if (Status s = file::full_sync(fd->get()); !s) return s;
  return fd->close();
}

}  // namespace tesk
