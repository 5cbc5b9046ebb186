#include "shell/shell_main.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/file_util.h"
#include "base/version.h"
#include "consent/notice.h"
#include "data_store/paths.h"
#include "shell/arguments.h"
#include "shell/background.h"
#include "shell/fail.h"
#include "shell/interactive.h"

namespace tesk::shell {
namespace {

int accept_notice_without_prompt() {
  const auto path = consent_notice_file();
  if (Status s = consent::accept_notice(path); !s) {
    return fail("cannot record the acceptance of the recording notice: " + s.error().message());
  }
  (void)file::write_all(STDOUT_FILENO, "Recording notice accepted (" + path.string() + ").\n");
  return 0;
}

}  // namespace

int run_shell(int argc, char** argv) {
  // Writes to a vanished reader fail instead of ending the shell (and with it the recording).
  ::signal(SIGPIPE, SIG_IGN);
  // An invoker that ignores SIGCHLD would pass that on, and the core's exit could not be awaited.
  ::signal(SIGCHLD, SIG_DFL);

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto mode = parse_arguments(args);
  if (!mode) {
    (void)file::write_all(STDERR_FILENO, kUsage);
    return kUsageExit;
  }
  switch (*mode) {
    case Mode::help: return file::write_all(STDOUT_FILENO, kProgramHelp) ? 0 : 1;
    case Mode::version: return file::write_all(STDOUT_FILENO, "tesk-shell " + std::string(kVersion) + "\n") ? 0 : 1;
    case Mode::accept_notice: return accept_notice_without_prompt();
    case Mode::background: return run_background();
    case Mode::interactive: return run_interactive();
  }
  return kUsageExit;
}

}  // namespace tesk::shell
