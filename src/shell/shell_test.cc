// End to end: the real tesk-shell starting the real tesk-core, with a private HOME and the
// simulated hardware, driven the way a user and tesk-cli drive it.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/core_connection.h"
#include "consent/notice.h"
#include "data_store/app_state.h"
#include "testing/processes.h"
#include "testing/scenario_file.h"
#include "testing/sim_hardware.h"
#include "testing/temp_dir.h"

namespace tesk::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::children_of;
using testing::ended;
using testing::proc_stat;

constexpr auto kStartup = seconds(20);
constexpr auto kShutdown = seconds(60);

// One line of /proc/<pid>/stat, split after the command name.
// The first child of `parent` running `comm`, or 0.
pid_t child_named(pid_t parent, const std::string& comm) {
  for (pid_t pid : children_of(parent)) {
    if (const auto st = proc_stat(pid); st && st->comm == comm && st->state != 'Z') return pid;
  }
  return 0;
}

// The descriptors a process holds open.
std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// What descriptor `fd` of a process refers to ("/dev/null", "pipe:[…]", …).
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Collects everything written to a pipe on a thread of its own, until the writers are all gone.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PipeReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  // Every writer has closed the pipe.
  [[nodiscard]] bool at_end() const { return end_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        end_ = true;
        return;
      }
      const std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> end_{false};
  mutable std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// tesk-shell started with its standard streams on pipes.
class ShellRun {
 public:
  ShellRun(const std::vector<std::string>& args, const std::vector<std::string>& env, int extra_fd = -1) {
    int in[2];
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<char*> argv{const_cast<char*>(TESK_SHELL_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (extra_fd >= 0) ::fcntl(extra_fd, F_SETFD, 0);  // inherited on purpose, like a careless invoker's
      ::execve(TESK_SHELL_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    out_.emplace(out[0]);
    err_.emplace(err[0]);
  }
  ~ShellRun() {
    close_input();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void write_input(const std::string& text) {
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  [[nodiscard]] std::string out() const { return out_->text(); }
  [[nodiscard]] std::string err() const { return err_->text(); }
  [[nodiscard]] bool out_at_end() const { return out_->at_end(); }

  // The exit status (128 + signal for a signal), or -1 when it has not exited within `timeout`.
  // Once it has exited, what it wrote has been read too (unless another process still holds
  // its output pipes open).
  int wait_exit(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() > deadline) {
        return -1;
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    (void)testing::wait_until([&] { return out_->at_end() && err_->at_end(); }, seconds(5));
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<PipeReader> out_;
  std::optional<PipeReader> err_;
  std::optional<int> status_;
};

class ShellTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  fs::path data = home.path() / "tesk";
  fs::path scenario = home.path() / "scenario.json";
  fs::path socket = data / "tesk.sock";

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphaned shells and cores come back to us
    ::signal(SIGPIPE, SIG_IGN);
    const json hardware = {{"default_input", "Built-in Microphone"},
                           {"default_output", "Built-in Speakers"},
                           {"devices",
                            {{{"name", "Built-in Microphone"}},
                             {{"name", "USB Mic"}, {"transport", "usb "}},
                             {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
                           {"tap", json::object()}};
    testing::write_scenario(scenario, hardware);
  }

  // Whatever is left of the processes started here (and their orphans) is killed and reaped.
  void TearDown() override { testing::kill_descendants(); }

  [[nodiscard]] std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "TESK_AUDIO=sim:" + scenario.string(), "PATH=/usr/bin:/bin"};
  }

  void accept_notice() {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    testing::write_file(data / "consent-notice.json", R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})");
  }

  [[nodiscard]] bool core_answers() const { return cli::core_listening(socket); }

  cli::Exchange request(cli::RequestKind kind, milliseconds timeout = milliseconds(40000)) {
    return cli::send_request(cli::Request::of(kind), socket, timeout);
  }

  [[nodiscard]] std::optional<AppState> state() const {
    if (!fs::exists(data / "state.json")) return std::nullopt;
    return AppState::parse(testing::read_file(data / "state.json"));
  }
};

TEST_F(ShellTest, AcceptNoticeWritesAPrivateValidRecord) {
  ShellRun shell({"--accept-notice"}, env());
  EXPECT_EQ(shell.wait_exit(seconds(20)), 0) << shell.err();
  EXPECT_NE(shell.out().find("accepted"), std::string::npos) << shell.out();
  EXPECT_TRUE(consent::require_notice(data / "consent-notice.json").ok());
  EXPECT_EQ(testing::mode_of(data / "consent-notice.json"), 0600U);
  EXPECT_EQ(testing::mode_of(data), 0700U);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ShellTest, AcceptNoticeReportsAFailure) {
  testing::write_file(data, "a file where the data directory belongs");
  ShellRun shell({"--accept-notice"}, env());
  EXPECT_EQ(shell.wait_exit(seconds(20)), 1);
  EXPECT_NE(shell.err().find("cannot record the acceptance"), std::string::npos) << shell.err();
}

TEST_F(ShellTest, UnknownArgumentsAreAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"}, {"start"}, {"--background", "--accept-notice"}, {"--background", "--background"}, {""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    ShellRun shell(args, env());
    EXPECT_EQ(shell.wait_exit(seconds(20)), 64);
    EXPECT_EQ(shell.err(), "usage: tesk-shell [--background | --accept-notice]\n");
    EXPECT_FALSE(fs::exists(data));
  }
}

TEST_F(ShellTest, RefusedNoticeStartsNothing) {
  for (const char* answer : {"no\n", "", "yess\n", "y\n"}) {
    SCOPED_TRACE(answer);
    ShellRun shell({}, env());
    shell.write_input(answer);
    shell.close_input();
    EXPECT_EQ(shell.wait_exit(seconds(20)), 1);
    EXPECT_NE(shell.out().find("everyone on the call"), std::string::npos) << shell.out();
    EXPECT_NE(shell.out().find("tesk will not record"), std::string::npos) << shell.out();
    EXPECT_FALSE(fs::exists(data / "consent-notice.json"));
    EXPECT_FALSE(fs::exists(data / "tesk.log"));  // the core never ran
    EXPECT_TRUE(children_of(::getpid()).empty());
  }
}

TEST_F(ShellTest, AcceptedInTheTerminalThenCtrlCEndsCoreAndShell) {
  // What an earlier core left behind is not shown as news.
  AppState stale = AppState::idle("Old Microphone", "Old Speakers");
  stale.status = "recording";
  stale.last_error = "an earlier core's failure";
  stale.updated_at = DateTime::at_offset(DateTime::now_local().instant() - seconds(60), 0);
  fs::create_directories(data);
  testing::write_file(data / "state.json", stale.to_record());

  ShellRun shell({}, env());
  shell.write_input(" YES \n");
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup)) << shell.out() << shell.err();
  EXPECT_TRUE(consent::require_notice(data / "consent-notice.json").ok());
  EXPECT_EQ(testing::mode_of(data / "consent-notice.json"), 0600U);
  EXPECT_NE(shell.out().find((data / "recordings").string()), std::string::npos) << shell.out();

  const pid_t core = child_named(shell.pid(), "tesk-core");
  ASSERT_NE(core, 0);
  // Its output goes nowhere near the screen; its error output is kept for the exit report.
  EXPECT_EQ(fd_target(core, 0), "/dev/null");
  EXPECT_EQ(fd_target(core, 1), "/dev/null");
  EXPECT_TRUE(fd_target(core, 2).starts_with("/memfd:tesk-core-stderr")) << fd_target(core, 2);
  // The core sits in a process group of its own, so a Ctrl-C at the terminal reaches only the shell.
  EXPECT_EQ(::getpgid(core), core);

  // Plain lines on a pipe: the status appears, and not again while it stays the same.
  ASSERT_TRUE(testing::wait_until(
      [&] { return shell.out().find("idle | mic Built-in Microphone") != std::string::npos; }, kStartup))
      << shell.out();

  ::kill(shell.pid(), SIGINT);
  EXPECT_EQ(shell.wait_exit(kShutdown), 0) << shell.out() << shell.err();
  EXPECT_TRUE(ended(core));
  EXPECT_FALSE(fs::exists(socket));
  const std::string out = shell.out();
  EXPECT_NE(out.find("tesk-core has stopped."), std::string::npos) << out;
  EXPECT_EQ(out.find("an earlier core's failure"), std::string::npos) << out;
  EXPECT_EQ(out.find("Old Microphone"), std::string::npos) << out;
  const std::string idle_line = "idle | mic Built-in Microphone [----------] | system Built-in Speakers [----------]\n";
  const auto first = out.find(idle_line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(idle_line, first + 1), std::string::npos) << "the unchanged status was printed again:\n" << out;
}

TEST_F(ShellTest, TerminationSignalsFinishARunningRecording) {
  accept_notice();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    ShellRun shell({}, env());  // standard input stays open and silent
    ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup)) << shell.out() << shell.err();
    const pid_t core = child_named(shell.pid(), "tesk-core");

    const cli::Exchange started = request(cli::RequestKind::start);
    ASSERT_TRUE(started.ok() && started.response().ok) << shell.out();
    const fs::path folder = started.response().data->at("folder").get<std::string>();
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto s = state();
          return s && s->status == "recording" && s->elapsed_sec >= 1;
        },
        kStartup));

    ::kill(shell.pid(), signal);
    EXPECT_EQ(shell.wait_exit(kShutdown), 0) << shell.out() << shell.err();
    EXPECT_TRUE(ended(core));
    const json meta = json::parse(testing::read_file(folder / "meta.json"));
    EXPECT_EQ(meta["status"], "done");
    EXPECT_GT(fs::file_size(folder / "mic.wav"), 44U);
    EXPECT_GT(fs::file_size(folder / "system.wav"), 44U);
    // Stopped the normal way before the core quit: the folder became the latest recording.
    EXPECT_EQ(fs::read_symlink(data / "recordings" / "latest").filename(), folder.filename());
    EXPECT_NE(shell.out().find("Saved: " + folder.string()), std::string::npos) << shell.out();
    EXPECT_FALSE(fs::exists(socket));
  }
}

TEST_F(ShellTest, KeysInATerminal) {
  accept_notice();
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  const std::vector<std::string> environment = env();
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t shell = ::fork();
  if (shell == 0) {
    // The terminal's session leader, as a login shell would start it.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    char* const argv[] = {const_cast<char*>(TESK_SHELL_PATH), nullptr};
    ::execve(TESK_SHELL_PATH, argv, envp.data());
    ::_exit(127);
  }
  PipeReader screen(::dup(master));
  const auto type = [&](const std::string& keys) {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  };
  const auto shows = [&](const std::string& text) {
    return testing::wait_until([&] { return screen.text().find(text) != std::string::npos; }, kStartup);
  };
  const auto recording_for_a_second = [&] {
    return testing::wait_until(
        [&] {
          const auto s = state();
          return s && s->status == "recording" && s->elapsed_sec >= 1;
        },
        kStartup);
  };

  ASSERT_TRUE(shows("keys: r record")) << screen.text();
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup));
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0U);

  type("m");
  ASSERT_TRUE(shows("2) USB Mic")) << screen.text();
  type("2\r");
  ASSERT_TRUE(shows("Microphone set to USB Mic.")) << screen.text();
  EXPECT_EQ(json::parse(testing::read_file(data / "settings.json"))["mic_override"], "USB Mic");

  type("r");
  ASSERT_TRUE(recording_for_a_second()) << screen.text();
  EXPECT_EQ(state()->mic.device, "USB Mic");
  type("s");
  ASSERT_TRUE(shows("Original WAV files saved.")) << screen.text();

  // Ctrl-C at the terminal reaches the shell only; the shell stops the recording in order.
  type("r");
  ASSERT_TRUE(recording_for_a_second()) << screen.text();
  const fs::path folder = *state()->folder;
  type("\x03");
  int status = -1;
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }, kShutdown))
      << screen.text();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(json::parse(testing::read_file(folder / "meta.json"))["status"], "done");
  EXPECT_EQ(fs::read_symlink(data / "recordings" / "latest").filename(), folder.filename());
  EXPECT_NE(screen.text().find("\r\x1b[2Krecording "), std::string::npos);

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VSUSP], before.c_cc[VSUSP]);
  ::close(slave);
  ::close(master);
}

TEST_F(ShellTest, ShellEndsWhenTheCoreEnds) {
  accept_notice();
  struct Case {
    const char* name;
    bool kill_core;  // else the core is asked to quit over its socket
    int shell_exit;
    const char* says;
  };
  const Case cases[] = {
      {"quit by a client", false, 0, "tesk-core has quit."},
      {"core killed", true, 1, "tesk-core ended unexpectedly (signal: 9 (SIGKILL))."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun shell({}, env());
    ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup)) << shell.out() << shell.err();
    if (c.kill_core) {
      ::kill(child_named(shell.pid(), "tesk-core"), SIGKILL);
    } else {
      // The answer is not checked: an idle core may exit before its reply is written.
      (void)request(cli::RequestKind::quit);
    }
    EXPECT_EQ(shell.wait_exit(kShutdown), c.shell_exit) << shell.out();
    EXPECT_NE(shell.out().find(c.says), std::string::npos) << shell.out();
    if (c.kill_core) {
      EXPECT_NE(shell.out().find("tesk.log"), std::string::npos) << shell.out();
    }
    std::error_code ec;
    fs::remove(socket, ec);  // a killed core leaves its socket behind
  }
}

TEST_F(ShellTest, SecondShellRefusesWhileACoreRuns) {
  accept_notice();
  ShellRun first({}, env());
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup));
  ShellRun second({}, env());
  EXPECT_EQ(second.wait_exit(seconds(20)), 1);
  EXPECT_NE(second.err().find("already running"), std::string::npos) << second.err();
  EXPECT_TRUE(core_answers());
}

TEST_F(ShellTest, BackgroundDetachesAndStaysTheCoresParent) {
  // Not accepted: the core still starts and shows why it will not record.
  int leak[2];
  ASSERT_EQ(::pipe2(leak, O_CLOEXEC), 0);
  PipeReader leak_reader(leak[0]);
  ShellRun launcher({"--background"}, env(), leak[1]);
  ::close(leak[1]);

  EXPECT_EQ(launcher.wait_exit(seconds(10)), 0) << launcher.err();
  // No descriptor of the invoker stays open in the background shell or the core: both pipes
  // reach their end although the core keeps running.
  EXPECT_TRUE(testing::wait_until([&] { return launcher.out_at_end() && leak_reader.at_end(); }, seconds(10)));
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup));

  // The invoker has exited; its detached child came back to us as an orphan.
  const pid_t shell = child_named(::getpid(), "tesk-shell");
  ASSERT_NE(shell, 0);
  const pid_t core = child_named(shell, "tesk-core");
  ASSERT_NE(core, 0);
  EXPECT_EQ(proc_stat(core)->ppid, shell);
  EXPECT_EQ(proc_stat(shell)->session, shell);  // a session of its own, no terminal
  EXPECT_EQ(open_fds(shell).size(), 4U) << "0, 1, 2 and the termination-signal descriptor";
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fd_target(shell, fd), "/dev/null");
    EXPECT_EQ(fd_target(core, fd), "/dev/null");
  }

  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto s = state();
        return s && s->mic.device == "Accept the recording notice first";
      },
      kStartup));

  (void)request(cli::RequestKind::quit);  // an idle core may exit before its reply is written
  int status = -1;
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }, kShutdown));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(ended(core));
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace tesk::shell
