// The process-wide logger can be installed only once per process, so every test that installs it
// does so in a forked child (a death test) and inspects the files the child wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/events.h"
#include "log/log.h"
#include "log/log_test_support.h"
#include "testing/temp_dir.h"

namespace tesk::log {
namespace {

namespace fs = std::filesystem;
using tesk::testing::read_file;
using tesk::testing::TempDir;
using testing::lines_without_time;

// Ends a child: status 0 when `ok`, otherwise 1 with `what` on standard error.
[[noreturn]] void finish_child(bool ok, const char* what) {
  // The text goes to standard error because EXPECT_EXIT prints the child's standard error when the
  // status or the pattern does not match, which is how the failed step becomes visible in the
  // parent.
  if (!ok) std::fprintf(stderr, "child check failed: %s\n", what);
  // _exit() skips the exit handlers and does not flush stdio, so buffered output has to be written
  // out here or it would be lost.
  std::fflush(nullptr);
  _exit(ok ? 0 : 1);
}

TEST(LogInstall, EventsBeforeInstallationAreDropped) {
  // This process never installs; the children of the other tests do. Nothing may reach standard
  // output or error, nor any file where a log could go (HOME or the working directory).
  TempDir dir;
  // The working directory and HOME belong to the whole test process, so both are remembered here
  // and put back before the checks at the end.
  const fs::path old_cwd = fs::current_path();
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv() may invalidate the pointer that getenv() returned.
  // Afterwards old_home only tells whether HOME was set at all.
  const std::string saved_home = old_home ? old_home : "";
  fs::current_path(dir.path());
  ::setenv("HOME", dir.path().c_str(), 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();

  // emit() is called directly here because the event functions return at their own enabled() check
  // and would never show whether emit() itself drops the event.
  for (const Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    EXPECT_FALSE(enabled(level));
    for (const std::string_view t : {target::kCore, target::kRecorder, target::kAudio, target::kHook}) {
      emit(level, t, "anything", std::vector<Field>{plain("error", "boom")});
    }
  }
  // These go through the event functions, one at ERROR and two at INFO, to cover the path the
  // program itself uses.
  recorder_failed("2025-03-14 09-26-53", "boom");
  tesk_core_starting("14.5", "aarch64");
  shell_gone_exiting();
  // Anything still held in a stdio buffer must reach the captured descriptors before they are
  // read, or it would be missed.
  std::fflush(nullptr);

  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Restored before dir goes out of scope, so the process is not left standing in a temporary
  // directory.
  fs::current_path(old_cwd);
  // A HOME that was not set is removed again. Setting it to the empty saved_home would leave a
  // variable that did not exist before.
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // The directory served as both HOME and working directory, so a log file created relative to
  // either would show up here.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// One action and the line it must add to the log. A null line means the action must add nothing.
struct CatalogueCase {
  std::function<void()> emit;
  const char* line;  // without the time stamp
};

// The cases run after this function has returned, so the lambdas that use rec, hook or folder
// capture them by value; references would dangle. The order matters too: lines are compared by
// position, and the set_pattern() case must come before the library messages whose layout it tries
// to change.
std::vector<CatalogueCase> catalogue() {
  const std::string rec = "2025-03-14 09-26-53";
  const fs::path hook = "/Users/ann/tesk/on-finish";
  const fs::path folder = "/Users/ann/tesk/recordings/2025-03-14 09-26-53";
  return {
      {[] { tesk_core_starting("14.5", "aarch64"); },
       R"( INFO tesk-core: tesk_core_starting version="0.1.1" build="46" macos=14.5 arch="aarch64")"},
      {[] { another_core_is_running("Resource temporarily unavailable (os error 11)"); },
       " INFO tesk-core: another_core_is_running error=Resource temporarily unavailable (os error 11)"},
      {[] { marked_interrupted_recordings(2); }, " WARN tesk-core: marked_interrupted_recordings stale=2"},
      {[] { shell_gone_exiting(); }, " INFO tesk-core: shell_gone_exiting"},
      {[] { ipc_listening("/Users/ann/tesk/tesk.sock"); },
       " INFO tesk-core: ipc_listening path=/Users/ann/tesk/tesk.sock"},
      {[] { ipc_bind_failed("Address already in use (os error 48)"); },
       "ERROR tesk-core: ipc_bind_failed error=Address already in use (os error 48)"},
      {[] { ipc_permissions_failed("Operation not permitted (os error 1)"); },
       "ERROR tesk-core: ipc_permissions_failed error=Operation not permitted (os error 1)"},
      {[] { state_save_failed("No space left on device (os error 28)"); },
       " WARN tesk-core: state_save_failed error=No space left on device (os error 28)"},
      {[] { recorder_warning("Selected microphone is not available"); },
       " WARN tesk-core: recorder_warning Selected microphone is not available"},
      {[=] { recorder_failed(rec, "microphone stream stopped"); },
       R"(ERROR tesk_app::recorder: recorder_failed recording="2025-03-14 09-26-53" error=microphone stream stopped)"},
      {[=] { recording_started(rec, "MacBook Pro Microphone", "MacBook Pro Speakers", 48000, 44100, true); },
       R"( INFO tesk_app::recorder: recording_started recording="2025-03-14 09-26-53" mic="MacBook Pro Microphone" )"
       R"(system="MacBook Pro Speakers" mic_rate=48000 system_rate=44100 mixed_file=true)"},
      {[] { mic_digital_silence("USB \"Pro\" Mic", 72000); },
       R"( WARN tesk_app::recorder: mic_digital_silence mic="USB \"Pro\" Mic" frames=72000)"},
      {[] { mic_switched("MacBook Pro Microphone", "AirPods", SwitchReason::automatic); },
       R"( INFO tesk_app::recorder: mic_switched from="MacBook Pro Microphone" to="AirPods" reason="automatic")"},
      {[] { mic_switched("AirPods", "MacBook Pro Microphone", SwitchReason::selected); },
       R"( INFO tesk_app::recorder: mic_switched from="AirPods" to="MacBook Pro Microphone" reason="selected")"},
      {[] { microphone_samples_dropped(480, 12); },
       " WARN tesk_app::recorder: microphone_samples_dropped dropped=480 at_sec=12"},
      {[] { system_samples_dropped(512, std::nullopt); },
       " WARN tesk_app::recorder: system_samples_dropped dropped=512"},
      {[] { mixed_file_failed("afconvert exited with 1"); },
       " WARN tesk_app::recorder: mixed_file_failed error=afconvert exited with 1"},
      {[=] { recording_stopped(rec, 61, 10, 0, 1, "saved", "mic_level_low,audio_dropped"); },
       R"( INFO tesk_app::recorder: recording_stopped recording="2025-03-14 09-26-53" duration_sec=61 )"
       R"(mic_dropped_ms=10 system_dropped_ms=0 mic_switches=1 mixed="saved" warnings="mic_level_low,audio_dropped")"},
      {[] { microphone_stream_error("device disconnected"); },
       "ERROR tesk_app::audio: microphone_stream_error error=device disconnected"},
      {[] { unsupported_microphone_sample_format("DsdU8"); },
       "ERROR tesk_app::audio: unsupported_microphone_sample_format other=DsdU8"},
      {[=] { on_finish_hook_started(hook, folder); },
       " INFO tesk_app::hook: on_finish_hook_started hook=/Users/ann/tesk/on-finish "
       "folder=/Users/ann/tesk/recordings/2025-03-14 09-26-53"},
      {[=] { on_finish_hook_failed("Permission denied (os error 13)", hook); },
       " WARN tesk_app::hook: on_finish_hook_failed error=Permission denied (os error 13) "
       "hook=/Users/ann/tesk/on-finish"},
      // DEBUG reaches the file; TRACE never does.
      {[] { emit(Level::debug, target::kCore, "debug_probe"); }, "DEBUG tesk-core: debug_probe"},
      {[] { emit(Level::trace, target::kCore, "trace_probe"); }, nullptr},
      // Libraries logging through spdlog's default logger land in the same file, same filter,
      // and cannot change the layout.
      {[] { spdlog::set_pattern("%v"); }, nullptr},
      {[] { spdlog::info("library says {}", 42); }, " INFO spdlog: library says 42"},
      {[] { spdlog::debug("library detail"); }, "DEBUG spdlog: library detail"},
      {[] { spdlog::trace("library trace"); }, nullptr},
  };
}

TEST(LogInstall, EveryCatalogueEventRendersItsFields) {
  TempDir dir;
  const fs::path log = dir.path() / "tesk.log";
  // The child runs the actions and the parent holds the expected lines. Both use this one list, so
  // the two sides cannot drift apart.
  const std::vector<CatalogueCase> cases = catalogue();
  // The empty pattern matches any standard error text, so the exit status alone decides: 0 once
  // every case has run, 1 when install() failed.
  EXPECT_EXIT(
      {
        Status s = install(log);
        if (!s) finish_child(false, s.error().message().c_str());
        for (const CatalogueCase& c : cases) c.emit();
        finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");

  // Cases with a null line are skipped here, so a TRACE line that did reach the file would make
  // got one longer than expected and fail the size check.
  std::vector<std::string> expected;
  for (const CatalogueCase& c : cases) {
    if (c.line != nullptr) expected.emplace_back(c.line);
  }
  const std::vector<std::string> got = lines_without_time(read_file(log));
  // This has to be an ASSERT: the loop below indexes expected by the size of got and would run
  // past its end if got were longer.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]);
}

// A refused installation must leave the first one working. The event logged after the refusal has
// to arrive in the first file, and the second file must not even be created.
TEST(LogInstall, SecondInstallationIsRefused) {
  TempDir dir;
  const fs::path first = dir.path() / "first.log";
  const fs::path second = dir.path() / "second.log";
  EXPECT_EXIT(
      {
        if (!install(first).ok()) finish_child(false, "first install");
        if (install(second).ok()) finish_child(false, "second install succeeded");
        shell_gone_exiting();
        finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(lines_without_time(read_file(first)), std::vector<std::string>{" INFO tesk-core: shell_gone_exiting"});
  EXPECT_FALSE(fs::exists(second));
}

TEST(LogInstall, InstallOrDieExitsWith101) {
  TempDir dir;
  const fs::path log = dir.path() / "tesk.log";
  // The first call must return and the second must end the child. If the second returned as well,
  // finish_child() would exit with 0 and the expected status 101 would not match. The pattern also
  // requires the message on standard error.
  EXPECT_EXIT(
      {
        install_or_die(log);
        install_or_die(log);
        finish_child(true, "");
      },
      ::testing::ExitedWithCode(101), "Unable to install global subscriber");
}

// With "tesk.log" a directory the lines go to the real standard output (descriptor 1), uncoloured
// when NO_COLOR is set, and still filtered at INFO.
TEST(LogInstall, DirectoryLogFileFallsBackToStandardOutput) {
  TempDir dir;
  const fs::path log = dir.path() / "tesk.log";
  const fs::path out = dir.path() / "stdout";
  // A directory at the log path cannot be opened for writing, which is what forces the fallback.
  fs::create_directory(log);
  // dup2() changes descriptor 1 in the child only, so the parent keeps its own output. It comes
  // before install() so that the logger finds the file already in place, as does NO_COLOR.
  EXPECT_EXIT(
      {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) finish_child(false, "redirect stdout");
        setenv("NO_COLOR", "1", 1);
        if (!install(log).ok()) finish_child(false, "install");
        tesk_core_starting("14.5", "aarch64");
        emit(Level::debug, target::kCore, "debug_probe");
        finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");
  // One line is expected although two events were emitted: debug_probe is below INFO and must be
  // filtered here, while the same event does reach a regular log file. Colour codes around the
  // level would also break this exact comparison.
  EXPECT_EQ(lines_without_time(read_file(out)),
            std::vector<std::string>{
                R"( INFO tesk-core: tesk_core_starting version="0.1.1" build="46" macos=14.5 arch="aarch64")"});
  EXPECT_TRUE(fs::is_directory(log));
}

}  // namespace
}  // namespace tesk::log
