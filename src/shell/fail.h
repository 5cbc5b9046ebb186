#pragma once
// How the shell reports a failure that ends it before a session begins: one line on standard
// error, named for the program, in plain words (no operating-system error numbers), and exit
// status 1.

#include <unistd.h>

#include <string>

#include "base/file_util.h"
#include "shell/wording.h"

namespace tesk::shell {

inline int fail(const std::string& message) {
  (void)file::write_all(STDERR_FILENO, "tesk-shell: " + without_os_codes(message) + "\n");
  return 1;
}

}  // namespace tesk::shell
