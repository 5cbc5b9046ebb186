#include "hook/finish_hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_test_support.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tesk::hook {
namespace {

namespace fs = std::filesystem;
using tesk::testing::read_file;
using tesk::testing::write_file;

// The hook runs on its own schedule: allow a slow machine plenty of time.
constexpr std::chrono::seconds kPatience(20);
constexpr std::chrono::milliseconds kPollInterval(10);

// Records what the hook saw into "hook.out" in its working directory (renamed into place
// once complete), then writes to its standard output and error.
constexpr const char* kReportingHook = R"(#!/bin/sh
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
{
  echo "$#"
  printf '%s\n' "$1"
  pwd
  echo "$streams"
  echo $$
} > hook.tmp
mv hook.tmp hook.out
echo to-stdout
echo to-stderr >&2
)";

class FinishHookTest : public tesk::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    folder_ = data_dir() / "recordings" / "2025-03-14 09-26-53";
    fs::create_directories(folder_);
  }

  const fs::path& folder() const { return folder_; }
  fs::path hook() const { return data_dir() / "on-finish"; }

  void install_hook(const char* text, fs::perms perms = fs::perms::owner_all) const {
    write_file(hook(), text);
    fs::permissions(hook(), perms);
  }

 private:
  fs::path folder_;
};

TEST_F(FinishHookTest, AnythingButARegularFileIsNoHook) {
  const fs::path elsewhere = home() / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"a directory", [&] { fs::create_directory(hook()); }},
      {"a link to a directory", [&] { fs::create_directory_symlink(elsewhere, hook()); }},
      {"a dangling link", [&] { fs::create_symlink(home() / "nothing", hook()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(hook());
    c.setup();
    EXPECT_FALSE(run_finish_hook(folder()));
  }
}

// Started with the folder as its only argument and its working directory, output discarded,
// not waited for, and reaped once it ends.
TEST_F(FinishHookTest, HookRunsInTheFolderAndIsReapedWhenDone) {
  install_hook(kReportingHook);
  ASSERT_TRUE(run_finish_hook(folder()));

  const fs::path out = folder() / "hook.out";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(out); }, kPatience, kPollInterval));
  std::istringstream lines(read_file(out));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 7u) << read_file(out);
  EXPECT_EQ(got[0], "1");
  EXPECT_EQ(got[1], folder().string());
  EXPECT_EQ(got[2], folder().string());
  EXPECT_EQ(got[3], "/dev/null");
  EXPECT_EQ(got[4], "/dev/null");
  EXPECT_EQ(got[5], "/dev/null");

  const auto pid = static_cast<pid_t>(std::stol(got[6]));
  // A zombie still accepts signal 0; only a reaped pid is gone.
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }, kPatience, kPollInterval));
}

TEST_F(FinishHookTest, LinkToAProgramIsFollowed) {
  const fs::path target = home() / "hook-program";
  write_file(target, kReportingHook);
  fs::permissions(target, fs::perms::owner_all);
  fs::create_directories(data_dir());
  fs::create_symlink(target, hook());
  ASSERT_TRUE(run_finish_hook(folder()));
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(folder() / "hook.out"); }, kPatience, kPollInterval));
}

TEST_F(FinishHookTest, HookWithoutExecutePermissionIsNotStarted) {
  install_hook(kReportingHook, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(run_finish_hook(folder()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder() / "hook.out"));
}

// The log can be installed once per process, so this runs in a forked child that installs it
// and tries a non-executable hook, no hook and a working hook.
TEST_F(FinishHookTest, StartsAndFailuresAreLogged) {
  const fs::path log_path = home() / "tesk.log";
  EXPECT_EXIT(
      {
        bool ok = log::install(log_path).ok();
        install_hook(kReportingHook, fs::perms::owner_read | fs::perms::owner_write);
        ok = ok && !run_finish_hook(folder());
        fs::remove(hook());
        ok = ok && !run_finish_hook(folder());
        install_hook(kReportingHook);
        ok = ok && run_finish_hook(folder());
        std::fflush(nullptr);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  const std::vector<std::string> expected = {
      " WARN tesk_app::hook: on_finish_hook_failed error=Permission denied (os error 13) hook=" + hook().string(),
      " INFO tesk_app::hook: on_finish_hook_started hook=" + hook().string() + " folder=" + folder().string(),
  };
  EXPECT_EQ(log::testing::lines_without_time(read_file(log_path)), expected);
}

}  // namespace
}  // namespace tesk::hook
