#pragma once
// StderrCapture: an anonymous in-memory file that receives the core's standard error, so the
// shell can show why the core ended (a data directory it could not secure, a fatal error)
// without letting the core write over the terminal. Writing to it never blocks.

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/file_util.h"

namespace tesk::shell {

class StderrCapture {
 public:
  [[nodiscard]] static Result<StderrCapture> create();

  // The descriptor to hand to the core as its standard error (close-on-exec in the shell).
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The last `max_bytes` written so far, without surrounding white space.
  [[nodiscard]] std::string tail(std::size_t max_bytes = 2000) const;

 private:
  explicit StderrCapture(file::UniqueFd fd) : fd_(std::move(fd)) {}

  file::UniqueFd fd_;
};

}  // namespace tesk::shell
