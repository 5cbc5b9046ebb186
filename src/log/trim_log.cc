#include "log/trim_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/file_util.h"

namespace tesk {

Status trim_log(const std::filesystem::path& path, std::uint64_t limit, std::uint64_t keep) {
  // A path the system cannot take has no metadata either: nothing to trim.
  if (!file::check_path(path)) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size <= limit) return {};

  auto fd = file::open(path, O_RDWR | O_APPEND);
  if (!fd) return fd.error();

  const std::uint64_t start = size > keep ? size - keep : 0;
  if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return Error::last_os();
  std::string tail;
  tail.reserve(static_cast<std::size_t>(size - start));
  char buf[65536];
  for (;;) {
    const ssize_t n = file::retry_eintr([&] { return ::read(fd->get(), buf, sizeof buf); });
    if (n < 0) return Error::last_os();
    if (n == 0) break;
    tail.append(buf, static_cast<std::size_t>(n));
  }

  // The tail almost always starts inside a line; that partial line is never kept.
  const std::size_t lf = tail.find('\n');
  const std::string_view kept = lf == std::string::npos ? std::string_view() : std::string_view(tail).substr(lf + 1);

  if (file::retry_eintr([&] { return ::ftruncate(fd->get(), 0); }) != 0) return Error::last_os();
  // O_APPEND: the write lands at the new end, offset 0.
  if (Status s = file::write_all(fd->get(), kept); !s) return s;
  return fd->close();
}

}  // namespace tesk
