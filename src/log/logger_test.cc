/*
 * Runs Logger with real descriptors and reads back what reached them. The fixture gives each test
 * a temporary directory with a log path, a file standing in for standard output, and a path that
 * forces the fallback to it. Most tests build a logger with make_core_logger(), emit a few events
 * and compare the text after lines_without_time() has checked and removed the stamps. No test
 * calls install(), so the process-wide logger stays untouched and the loggers are independent of
 * each other.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "log/line_format.h"
#include "log/line_sink.h"
#include "log/log_test_support.h"
#include "testing/temp_dir.h"

namespace tesk::log {
namespace {

namespace fs = std::filesystem;
using tesk::testing::read_file;
using tesk::testing::TempDir;
using testing::lines_without_time;
using testing::ScopedEnv;

// A data directory with room for "tesk.log" and a file that stands in for standard output.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_APPEND matters beyond the first write: after a test truncates this file to zero, the next
    // write lands at offset 0 instead of leaving a gap of NUL bytes at the old position.
    auto fd = file::open(stdout_path(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(fd.ok());
    stdout_fd_ = std::move(*fd);
  }

  [[nodiscard]] fs::path log_path() const { return dir_.path() / "tesk.log"; }
  [[nodiscard]] fs::path stdout_path() const { return dir_.path() / "stdout"; }
  // A log file that cannot be opened for appending: the core logger falls back to "stdout".
  [[nodiscard]] fs::path unopenable() const {
    // Opening a directory for writing fails, whatever the user's permissions. Creating it again is
    // harmless, so a test may call this more than once.
    fs::create_directories(dir_.path() / "dir.log");
    return dir_.path() / "dir.log";
  }
  [[nodiscard]] int stdout_fd() const { return stdout_fd_.get(); }

  // Declared before the descriptor, so the descriptor is closed before the directory object is
  // destroyed.
  TempDir dir_;
  file::UniqueFd stdout_fd_;
};

void starting(const Logger& l) {
  const Field f[] = {quoted("version", "0.1.1"), quoted("build", "46"), plain("macos", "14.5"),
                     quoted("arch", "aarch64")};
  l.emit(Level::info, target::kCore, "tesk_core_starting", f);
}

TEST_F(LoggerTest, FileGetsOneLinePerEvent) {
  auto logger = make_core_logger(log_path(), stdout_fd());
  starting(*logger);
  logger->emit(Level::info, target::kCore, "shell_gone_exiting", {});

  const std::vector<std::string> expected = {
      R"( INFO tesk-core: tesk_core_starting version="0.1.1" build="46" macos=14.5 arch="aarch64")",
      " INFO tesk-core: shell_gone_exiting",
  };
  EXPECT_EQ(lines_without_time(read_file(log_path())), expected);
  EXPECT_EQ(read_file(stdout_path()), "");
}

// A value quoting a device description the sound server reports can hold any character; a line
// feed in it must neither end the event's line nor start a forged one.
TEST_F(LoggerTest, ControlCharactersInValuesNeverSplitAnEvent) {
  auto logger = make_core_logger(log_path(), stdout_fd());
  // The text after the line feed is itself a well-formed log line. If it got through unescaped,
  // lines_without_time() would accept it, and only the comparison with exactly two expected lines
  // would expose it.
  const std::string device = "USB Mic\n2025-03-14T09:26:53.589793Z  INFO tesk-core: tesk_core_starting\r\x1b[2K";
  const std::string error = "Could not open \"" + device + "\": device disconnected";
  const Field f[] = {quoted("recording", "2025-03-14 09-26-53"), plain("error", error)};
  logger->emit(Level::error, target::kRecorder, "recorder_failed", f);
  logger->emit(Level::info, target::kCore, "shell_gone_exiting", {});

  const std::vector<std::string> expected = {
      R"(ERROR tesk_app::recorder: recorder_failed recording="2025-03-14 09-26-53" error=Could not open "USB Mic\n2025-03-14T09:26:53.589793Z  INFO tesk-core: tesk_core_starting\r\u{1b}[2K": device disconnected)",
      " INFO tesk-core: shell_gone_exiting",
  };
  EXPECT_EQ(lines_without_time(read_file(log_path())), expected);
}

TEST_F(LoggerTest, FileIsCreatedWithMode0600) {
  const mode_t old = umask(0);  // so the mode comes from the open call alone
  auto logger = make_core_logger(log_path(), stdout_fd());
  // The umask belongs to the whole process, so it is put back as soon as the file exists.
  umask(old);
  EXPECT_EQ(tesk::testing::mode_of(log_path()), 0600u);
}

TEST_F(LoggerTest, ExistingFileIsAppendedTo) {
  tesk::testing::write_file(log_path(), "earlier line\n");
  auto logger = make_core_logger(log_path(), stdout_fd());
  starting(*logger);
  const std::string text = read_file(log_path());
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  // 13 is the length of "earlier line" with its line feed. That line has no time stamp and would
  // fail the test inside lines_without_time(), so it is cut off first.
  EXPECT_EQ(lines_without_time(text.substr(13)).size(), 1u);
}

TEST_F(LoggerTest, UnopenableFileFallsBackToStdout) {
  ScopedEnv no_color("NO_COLOR", "1");
  auto logger = make_core_logger(unopenable(), stdout_fd());
  starting(*logger);
  const std::vector<std::string> expected = {
      R"( INFO tesk-core: tesk_core_starting version="0.1.1" build="46" macos=14.5 arch="aarch64")",
  };
  EXPECT_EQ(lines_without_time(read_file(stdout_path())), expected);
  EXPECT_TRUE(fs::is_directory(unopenable()));
}

TEST_F(LoggerTest, LevelFilterDependsOnDestination) {
  ScopedEnv no_color("NO_COLOR", "1");
  struct Case {
    Level level;
    bool in_file;
    bool on_stdout;
  };
  const Case cases[] = {
      {Level::error, true, true},  {Level::warn, true, true},    {Level::info, true, true},
      {Level::debug, true, false}, {Level::trace, false, false},
  };
  for (const bool to_file : {true, false}) {
    const fs::path path = to_file ? log_path() : unopenable();
    auto logger = make_core_logger(path, stdout_fd());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(to_file ? "file, " : "stdout, ") + std::string(level_column(c.level)));
      const fs::path out = to_file ? log_path() : stdout_path();
      // The file grows from case to case, so growth is measured instead of content. It already
      // exists here, created by SetUp() or by make_core_logger(); file_size() would throw on a
      // missing file.
      const auto before = fs::file_size(out);
      // The early check and the actual write must agree. Debug is 3, which passes the file's
      // maximum of 3 but not standard output's 2.
      EXPECT_EQ(logger->enabled(c.level), to_file ? c.in_file : c.on_stdout);
      logger->emit(c.level, target::kCore, "probe", {});
      EXPECT_EQ(fs::file_size(out) > before, to_file ? c.in_file : c.on_stdout);
    }
  }
}

TEST_F(LoggerTest, StdoutColourFollowsNoColor) {
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    const char* after_time;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "\x1b[32m INFO\x1b[0m tesk-core: shell_gone_exiting"},
      {"empty", "", "\x1b[32m INFO\x1b[0m tesk-core: shell_gone_exiting"},
      {"non-empty", "1", " INFO tesk-core: shell_gone_exiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's line, so the comparison below sees one line only.
    ASSERT_EQ(ftruncate(stdout_fd(), 0), 0);
    // Must precede make_core_logger(), which reads NO_COLOR once while building the sink; changing
    // the variable later has no effect on that logger.
    ScopedEnv env("NO_COLOR", c.no_color);
    auto logger = make_core_logger(unopenable(), stdout_fd());
    logger->emit(Level::info, target::kCore, "shell_gone_exiting", {});
    EXPECT_EQ(lines_without_time(read_file(stdout_path())), std::vector<std::string>{c.after_time});
  }
}

TEST_F(LoggerTest, FileNeverGetsColour) {
  // With the variable unset, colour would be allowed on standard output, so its absence below
  // comes from the file sink itself.
  ScopedEnv env("NO_COLOR", std::nullopt);
  auto logger = make_core_logger(log_path(), stdout_fd());
  logger->emit(Level::error, target::kCore, "ipc_bind_failed", {});
  EXPECT_EQ(read_file(log_path()).find('\x1b'), std::string::npos);
}

// Lines longer than a pipe's atomic write size (PIPE_BUF), from several threads at once, must
// arrive whole: the kernel would interleave such writes to a pipe if the sink did not serialize them.
TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // 6000 bytes exceed the 4096 of PIPE_BUF on Linux, so the kernel gives no promise of atomicity
  // for these lines.
  const std::string filler(6000, 'z');
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  file::UniqueFd read_end(fds[0]);
  file::UniqueFd write_end(fds[1]);
  std::string received;
  // Has to run alongside the writers: 3200 lines of over 6000 bytes are about 19 MB, far more than
  // a pipe holds, so without a reader the writers would block forever.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(read_end.get(), buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });

  {
    Logger logger({make_stdout_sink(write_end.get(), false)});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run; the logger and
      // the filler are shared by reference and outlive the joins below.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const Field f[] = {number("thread", t), number("seq", i), plain("filler", filler)};
          logger.emit(Level::info, target::kRecorder, "burst", f);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // The sink does not own this descriptor, so it is closed here, after the writers have finished.
  // The reader sees end of file only once the write end is closed; joining it earlier would hang.
  write_end.reset();
  reader.join();

  const std::vector<std::string> lines = lines_without_time(received);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), " INFO tesk_app::recorder: burst thread=%d seq=%d", &t, &i), 2) << line;
    // sscanf checks just the start of the line. Comparing the whole line also catches another
    // thread's bytes in the middle of the filler.
    ASSERT_EQ(line, " INFO tesk_app::recorder: burst thread=" + std::to_string(t) + " seq=" + std::to_string(i) +
                        " filler=" + filler);
    seen.emplace(t, i);
  }
  // 3200 lines with 3200 distinct thread and sequence pairs mean that none was lost or written
  // twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// A destination that refuses writes loses the line quietly and leaves errno to the caller.
TEST_F(LoggerTest, FailedWriteIsSilentAndKeepsErrno) {
  // Writing to a descriptor opened read-only fails with EBADF, which gives a write error without
  // needing a full disk.
  auto read_only = file::open(stdout_path(), O_RDONLY);
  ASSERT_TRUE(read_only.ok());
  Logger logger({make_file_sink(std::move(*read_only))});
  // Cleared after the setup, so a value other than 0 below can only come from emit().
  errno = 0;
  logger.emit(Level::warn, target::kCore, "state_save_failed", {});
  EXPECT_EQ(errno, 0);
}

TEST(LoggerLevels, MostVerboseSinkSetsTheMaximum) {
  EXPECT_EQ(Logger({}).max_level(), std::nullopt);
  EXPECT_FALSE(Logger({}).enabled(Level::error));
  // Neither sink has a usable descriptor, which is fine because nothing is emitted; only their
  // levels count, and debug (3) wins over info (2).
  Logger both({make_file_sink(file::UniqueFd()), make_stdout_sink(-1, false)});
  EXPECT_EQ(both.max_level(), Level::debug);
}

}  // namespace
}  // namespace tesk::log
