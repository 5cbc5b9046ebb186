/*
 * Wraps POSIX file calls so that failures come back as error values, with the system's code where
 * a system call failed. Functions that take a path refuse one with a NUL byte first. Whole-buffer
 * writes and whole-file reads loop until done and carry on after an interrupting signal.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::file {

// The system calls take a C string, which ends at the first NUL, so a longer name would silently
// act on a shorter path.
Status check_path(const std::filesystem::path& p) {
  if (p.native().find('\0') != std::string::npos) {
    return Error::invalid_input("file name contained an unexpected NUL byte");
  }
  return {};
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Gives up the descriptor before the result is known, so a later reset() or close() has nothing
// left to close.
Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  int r = ::close(std::exchange(fd_, -1));
  if (r != 0 && errno != EINTR) return Error::last_os();
  return {};
}

Result<UniqueFd> open(const std::filesystem::path& p, int flags, unsigned mode) {
  if (Status s = check_path(p); !s) return s.error();
  int fd = retry_eintr([&] { return ::open(p.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) return Error::last_os();
  return UniqueFd(fd);
}

Status fchmod(int fd, unsigned mode) {
  if (retry_eintr([&] { return ::fchmod(fd, static_cast<mode_t>(mode)); }) != 0) return Error::last_os();
  return {};
}

Status chmod(const std::filesystem::path& p, unsigned mode) {
  if (Status s = check_path(p); !s) return s;
  if (retry_eintr([&] { return ::chmod(p.c_str(), static_cast<mode_t>(mode)); }) != 0) return Error::last_os();
  return {};
}

// write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the other
// 6.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    // No progress and no error would otherwise loop forever.
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status full_sync(int fd) {
#ifdef F_FULLFSYNC
  // macOS: fsync only reaches the drive's cache; F_FULLFSYNC reaches the medium.
  if (retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); }) != 0) return Error::last_os();
#else
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return Error::last_os();
#endif
  return {};
}

Result<std::string> read_all(const std::filesystem::path& p) {
  auto fd = open(p, O_RDONLY);
  if (!fd) return fd.error();
  // Most files read here are small records: one read into a stack buffer, no fstat.
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) break;
    // Appends by count, so NUL bytes in the file are kept.
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tesk::file
