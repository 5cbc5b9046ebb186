#pragma once
// Small POSIX file helpers shared by the data store, the log and the WAV writer. Every
// failure comes back as an operating-system Error (errno and its text).

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tesk::file {

// Repeats a system call while it fails with EINTR; returns its last result.
template <class F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// Refuses paths that cannot be handed to the operating system (an embedded NUL byte).
Status check_path(const std::filesystem::path& p);

// Owns one open file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now and reports a failed close.
  Status close();
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with the path check; `mode` applies when O_CREAT creates the file.
Result<UniqueFd> open(const std::filesystem::path& p, int flags, unsigned mode = 0600);
// fchmod/chmod repeated while interrupted.
Status fchmod(int fd, unsigned mode);
Status chmod(const std::filesystem::path& p, unsigned mode);
// Writes every byte, looping over partial writes; a write of 0 bytes fails with
// "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes);
// Forces the file's data to stable storage (F_FULLFSYNC on macOS, fsync here).
Status full_sync(int fd);
// Reads a whole file.
Result<std::string> read_all(const std::filesystem::path& p);

}  // namespace tesk::file
