/*
 * Lowers the soft file size limit of the process and ignores SIGXFSZ until the saved values are
 * put back.
 */
#include "testing/file_size_limit.h"

#include <csignal>

namespace tesk::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  getrlimit(RLIMIT_FSIZE, &saved_);
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // otherwise the process is killed
  rlimit capped = saved_;
  capped.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &capped);
}

FileSizeLimit::~FileSizeLimit() {
  // Lifted first, so no write meets the cap once the old handler is back.
  lift();
  std::signal(SIGXFSZ, previous_handler_);
}

void FileSizeLimit::lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

}  // namespace tesk::testing
