#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Whether `pid` is gone for good: a zombie still accepts kill(pid, 0), only a reaped pid fails.
bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The child runs on its own schedule: allow a slow machine plenty of time.
constexpr std::chrono::seconds kPatience(20);
constexpr std::chrono::milliseconds kPollInterval(10);

Result<ChildProcess> shell(const std::string& script, const fs::path& dir = {}) {
  const std::vector<std::string> args = {"-c", script};
  return ChildProcess::spawn("/bin/sh", args, dir);
}

TEST(ChildProcess, ExitStatusDescribesCodesAndSignals) {
  struct Case {
    const char* script;
    bool success;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", true, "exit status: 0"},
      {"exit 3", false, "exit status: 3"},
      {"kill -KILL $$", false, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = shell(c.script);
    ASSERT_TRUE(child.ok()) << child.error().chain();
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error().chain();
    EXPECT_EQ(status->success(), c.success);
    EXPECT_EQ(status->describe(), c.text);
  }
  // A core-dumping signal, as waitpid would report it.
  EXPECT_EQ(ExitStatus(SIGSEGV | 0x80).describe(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimInItsWorkingDirectory) {
  TempDir dir;
  // No shell sits between us and the program: quotes, variables and globs arrive untouched.
  const std::vector<std::string> args = {
      "-c", R"(for a; do printf '%s\n' "$a"; done > args.txt)", "sh", "two words", "$HOME", "*", "'q'", ""};
  auto child = ChildProcess::spawn("/bin/sh", args, dir.path());
  ASSERT_TRUE(child.ok()) << child.error().chain();
  ASSERT_TRUE(child->wait()->success());
  EXPECT_EQ(read_file(dir.path() / "args.txt"), "two words\n$HOME\n*\n'q'\n\n");
}

// The child gets /dev/null for its standard streams, no blocked signals and SIGPIPE at its
// default action, whatever the caller had.
TEST(ChildProcess, ChildStartsWithNullStreamsAndCleanSignals) {
  TempDir dir;
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t block;
  sigset_t saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);

  auto child = shell(
      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$streams\" > info; pwd >> info; "
      // The shell blocks signals around its own children; the program it execs starts clean.
      "exec grep -E '^Sig(Blk|Ign):' /proc/self/status >> info",
      dir.path());

  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  ASSERT_TRUE(child->wait()->success());

  const std::string info = read_file(dir.path() / "info");
  EXPECT_EQ(info.substr(0, 30), "/dev/null\n/dev/null\n/dev/null\n") << info;
  EXPECT_NE(info.find("SigBlk:\t0000000000000000\n"), std::string::npos) << info;
  const auto ign = info.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << info;
  const unsigned long long ignored = std::strtoull(info.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << info;
  EXPECT_NE(info.find(dir.path().string() + "\n"), std::string::npos) << info;
}

// A descriptor the caller left without O_CLOEXEC does not leak into the child.
TEST(ChildProcess, OnlyTheStandardStreamsAreInherited) {
  TempDir dir;
  const int raw = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(raw, 0);
  const int leaky = ::fcntl(raw, F_DUPFD, 70);  // F_DUPFD clears close-on-exec
  ::close(raw);
  ASSERT_GE(leaky, 70);

  auto child = shell("exec ls /proc/self/fd > fds", dir.path());
  ::close(leaky);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  ASSERT_TRUE(child->wait()->success());
  // ls sees the three streams and the directory it is listing.
  EXPECT_EQ(read_file(dir.path() / "fds"), "0\n1\n2\n3\n");
}

TEST(ChildProcess, RelativeProgramIsFoundFromTheCallersDirectory) {
  TempDir bin;
  TempDir work;
  const fs::path script = bin.path() / "mark";
  write_file(script, "#!/bin/sh\ntouch marker\n");
  fs::permissions(script, fs::perms::owner_all);
  const fs::path relative = fs::relative(script);
  ASSERT_TRUE(relative.is_relative());

  auto child = ChildProcess::spawn(relative, {}, work.path());
  ASSERT_TRUE(child.ok()) << child.error().chain();
  ASSERT_TRUE(child->wait()->success());
  EXPECT_TRUE(fs::exists(work.path() / "marker"));
}

TEST(ChildProcess, PollKillAndWait) {
  auto child = ChildProcess::spawn("/bin/sleep", std::vector<std::string>{"30"});
  ASSERT_TRUE(child.ok()) << child.error().chain();
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok()) << running.error().chain();
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->kill().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error().chain();
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(reaped(child->pid()));

  // Once reaped, the status stays available and killing is a no-op.
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->kill().ok());
}

TEST(ChildProcess, StartFailuresAreOperatingSystemErrors) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "plain";
  write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* what;
    fs::path program;
    fs::path dir;
    int code;
  };
  const Case cases[] = {
      {"missing program", dir.path() / "missing", {}, ENOENT},
      {"not executable", not_executable, {}, EACCES},
      {"a directory", dir.path(), {}, EACCES},
      {"missing working directory", "/bin/true", dir.path() / "missing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = ChildProcess::spawn(c.program, {}, c.dir);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().os_code(), c.code);
    EXPECT_EQ(child.error().message(), Error::os(c.code).message());
  }

  const std::vector<std::string> bad_arg = {std::string("a\0b", 3)};
  auto child = ChildProcess::spawn("/bin/true", bad_arg);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "program argument contained an unexpected NUL byte");
}

TEST(ChildProcess, DestroyingKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("/bin/sleep", std::vector<std::string>{"30"});
    ASSERT_TRUE(child.ok()) << child.error().chain();
    pid = child->pid();
    // Moving hands over ownership; the moved-from object must not touch the child.
    ChildProcess owner = std::move(*child);
    EXPECT_FALSE(reaped(pid));
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcess, BackgroundReapingLeavesNoZombie) {
  auto child = ChildProcess::spawn("/bin/sleep", std::vector<std::string>{"1"});
  ASSERT_TRUE(child.ok()) << child.error().chain();
  const pid_t pid = child->pid();
  std::move(*child).reap_in_background();
  // The caller does not wait: the child is still running right after.
  EXPECT_FALSE(reaped(pid));
  EXPECT_TRUE(testing::wait_until([&] { return reaped(pid); }, kPatience, kPollInterval));
}

}  // namespace
}  // namespace tesk
