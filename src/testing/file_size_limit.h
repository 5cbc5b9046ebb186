#pragma once
// Caps the size of the files this process may write, so that writes past the cap fail with EFBIG
// the way a full disk fails them: a stand-in for running out of space in tests. The cap holds
// until lifted or destroyed.

#include <sys/resource.h>

namespace tesk::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void lift();

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace tesk::testing
