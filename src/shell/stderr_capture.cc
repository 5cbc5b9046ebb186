/*
 * Creates a memory file to receive a process's standard error and reads back the end of what was
 * written, trimmed; a failed or empty read gives an empty string.
 */
#include "shell/stderr_capture.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::shell {

Result<StderrCapture> StderrCapture::create() {
  const int fd = ::memfd_create("tesk-core-stderr", MFD_CLOEXEC);
  if (fd < 0) return Error::last_os();
  return StderrCapture(file::UniqueFd(fd));
}

std::string StderrCapture::tail(std::size_t max_bytes) const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  std::string text(size - start, '\0');
  // The offset is passed explicitly because an inherited descriptor shares its file position with
  // this one, and a plain read would move it.
  const ssize_t n = ::pread(fd_.get(), text.data(), text.size(), static_cast<off_t>(start));
  if (n <= 0) return {};
  text.resize(static_cast<std::size_t>(n));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace tesk::shell
