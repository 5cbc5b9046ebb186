#include "shell/interactive.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "base/file_util.h"
#include "cli/core_connection.h"
#include "consent/notice.h"
#include "data_store/paths.h"
#include "shell/core_process.h"
#include "shell/display.h"
#include "shell/fail.h"
#include "shell/notice_prompt.h"
#include "shell/raw_terminal.h"
#include "shell/session.h"
#include "shell/stderr_capture.h"
#include "shell/termination_signals.h"

namespace tesk::shell {
namespace {

// Beside the core someone else started (tesk-cli start, an assistant through the MCP server,
// another shell): a second core would find the first one's lock and quit at once.
int attach() {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = TerminationSignals::take(true);
  if (!signals) return fail("cannot take termination signals: " + signals.error().message());
  Display display(STDOUT_FILENO, ::isatty(STDOUT_FILENO) != 0);
  const std::optional<RawTerminal> raw = RawTerminal::enter(STDIN_FILENO);
  SessionSetup setup;
  setup.display = &display;
  setup.keys_fd = raw ? STDIN_FILENO : -1;
  return run_attached(*signals, setup);
}

}  // namespace

int run_interactive() {
  if (cli::core_listening(socket_file())) return attach();

  const auto core_program = core_beside_executable();
  if (!core_program) return fail(core_program.error().message());

  if (!consent::require_notice(consent_notice_file())) {
    if (!ask_to_accept_notice(STDIN_FILENO, STDOUT_FILENO, recordings_dir())) {
      (void)file::write_all(STDOUT_FILENO, "Not accepted: tesk will not record.\n");
      return 1;
    }
    if (Status accepted = consent::accept_notice(consent_notice_file()); !accepted) {
      return fail("cannot record your acceptance of the recording notice: " + accepted.error().message());
    }
    (void)file::write_all(STDOUT_FILENO, "Recording notice accepted.\n\n");
    // A core may have been started elsewhere while the notice was read.
    if (cli::core_listening(socket_file())) return attach();
  }

  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = TerminationSignals::take(true);
  if (!signals) return fail("cannot take termination signals: " + signals.error().message());
  auto errors = StderrCapture::create();
  auto core = CoreProcess::spawn(*core_program, errors ? errors->fd() : -1);
  if (!core) return fail(core.error().message());

  Display display(STDOUT_FILENO, ::isatty(STDOUT_FILENO) != 0);
  const std::optional<RawTerminal> raw = RawTerminal::enter(STDIN_FILENO);
  SessionSetup setup;
  setup.display = &display;
  setup.keys_fd = raw ? STDIN_FILENO : -1;
  if (errors) setup.core_errors = [&errors] { return errors->tail(); };
  return run_session(*core, *signals, setup);
}

}  // namespace tesk::shell
