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
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/core_connection.h"
#include "consent/notice.h"
#include "data_store/app_state.h"
#include "shell/arguments.h"
#include "shell/text_columns.h"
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

// tesk-shell on a pseudo-terminal of its own, as the session leader of that terminal, the way a
// login shell starts it in a terminal window.
class TerminalRun {
 public:
  // `columns` 0: the terminal does not tell its size.
  TerminalRun(const std::vector<std::string>& env, unsigned short columns = 0) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    EXPECT_EQ(::tcgetattr(slave_, &initial_), 0);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      char* const argv[] = {const_cast<char*>(TESK_SHELL_PATH), nullptr};
      ::execve(TESK_SHELL_PATH, argv, envp.data());
      ::_exit(127);
    }
    screen_.emplace(::dup(master_));
  }
  ~TerminalRun() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    screen_.reset();
    ::close(slave_);
    ::close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The terminal's side that the shell holds (for its settings), and its settings before the
  // shell started.
  [[nodiscard]] int terminal() const { return slave_; }
  [[nodiscard]] const termios& initial_settings() const { return initial_; }
  [[nodiscard]] std::string screen() const { return screen_->text(); }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  [[nodiscard]] bool shows(const std::string& text, milliseconds timeout = seconds(20)) const {
    return testing::wait_until([&] { return screen().find(text) != std::string::npos; }, timeout);
  }
  // Resizes the terminal, which sends SIGWINCH to the shell.
  void resize(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
  }
  // The exit status (128 + signal for a signal), or -1 when it has not exited within `timeout`.
  int wait_exit(milliseconds timeout) {
    int st = 0;
    if (!status_ && testing::wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout)) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_.value_or(-1);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
  pid_t pid_ = -1;
  std::optional<PipeReader> screen_;
  std::optional<int> status_;
};

// The status line last drawn in place on a terminal: the text after the last erase of the line.
std::string last_drawn_line(const std::string& screen) {
  static constexpr std::string_view kErase = "\r\x1b[2K";
  const auto at = screen.rfind(kErase);
  if (at == std::string::npos) return {};
  const std::string rest = screen.substr(at + kErase.size());
  return rest.substr(0, rest.find_first_of("\r\n\x1b"));
}

// The number of level meters in a line.
std::size_t meter_count(const std::string& line) {
  static const std::regex kMeter(R"(\[[#-]{5}\]|\[[#-]{10}\])");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(line.begin(), line.end(), kMeter), std::sregex_iterator()));
}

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

  bool recording_for_a_second() const {
    return testing::wait_until(
        [&] {
          const auto s = state();
          return s && s->status == "recording" && s->elapsed_sec >= 1;
        },
        kStartup);
  }

  // A core started the way tesk-cli start starts one: by a background shell, which stays its
  // parent. Returns that shell's pid.
  pid_t start_core_elsewhere() {
    ShellRun launcher({"--background"}, env());
    EXPECT_EQ(launcher.wait_exit(seconds(20)), 0) << launcher.err();
    EXPECT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup));
    return child_named(::getpid(), "tesk-shell");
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
    EXPECT_EQ(shell.err(), kUsage);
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
  TerminalRun shell(env());

  ASSERT_TRUE(shell.shows("keys: r record")) << shell.screen();
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup));
  termios raw{};
  ASSERT_EQ(::tcgetattr(shell.terminal(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0U);

  shell.type("m");
  ASSERT_TRUE(shell.shows("2) USB Mic")) << shell.screen();
  shell.type("2\r");
  ASSERT_TRUE(shell.shows("Microphone set to USB Mic.")) << shell.screen();
  EXPECT_EQ(json::parse(testing::read_file(data / "settings.json"))["mic_override"], "USB Mic");

  shell.type("r");
  ASSERT_TRUE(recording_for_a_second()) << shell.screen();
  EXPECT_EQ(state()->mic.device, "USB Mic");
  shell.type("s");
  ASSERT_TRUE(shell.shows("Original WAV files saved.")) << shell.screen();

  // Ctrl-C at the terminal reaches the shell only; the shell stops the recording in order.
  shell.type("r");
  ASSERT_TRUE(recording_for_a_second()) << shell.screen();
  const fs::path folder = *state()->folder;
  shell.type("\x03");
  EXPECT_EQ(shell.wait_exit(kShutdown), 0) << shell.screen();
  EXPECT_EQ(json::parse(testing::read_file(folder / "meta.json"))["status"], "done");
  EXPECT_EQ(fs::read_symlink(data / "recordings" / "latest").filename(), folder.filename());
  EXPECT_NE(shell.screen().find("\r\x1b[2Krecording "), std::string::npos);
  EXPECT_NE(shell.screen().find("Interrupted: stopping the recording"), std::string::npos) << shell.screen();

  termios after{};
  ASSERT_EQ(::tcgetattr(shell.terminal(), &after), 0);
  EXPECT_EQ(after.c_lflag, shell.initial_settings().c_lflag);
  EXPECT_EQ(after.c_cc[VSUSP], shell.initial_settings().c_cc[VSUSP]);
}

// The live line follows the terminal's width: both meters stay whatever the width, and a resize
// redraws it at the new width.
TEST_F(ShellTest, LiveLineFitsTheTerminalAndFollowsItsResize) {
  accept_notice();
  testing::write_scenario(scenario, json{{"default_input", "Conference Room USB Audio Microphone Array"},
                                         {"default_output", "Test Speakers"},
                                         {"devices",
                                          {{{"name", "Conference Room USB Audio Microphone Array"}},
                                           {{"name", "Test Speakers"}, {"input_channels", 0}}}},
                                         {"tap", json::object()}});
  TerminalRun shell(env(), 80);
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup)) << shell.screen();
  shell.type("r");
  ASSERT_TRUE(recording_for_a_second()) << shell.screen();
  const auto drawn_within = [&](std::size_t columns) {
    return testing::wait_until(
        [&] {
          const std::string line = last_drawn_line(shell.screen());
          return line.starts_with("recording ") && text_columns(line) < columns && meter_count(line) == 2;
        },
        kStartup);
  };
  ASSERT_TRUE(drawn_within(80)) << last_drawn_line(shell.screen());
  // At 80 columns both names are shortened, not dropped.
  const std::string at_80 = last_drawn_line(shell.screen());
  EXPECT_NE(at_80.find("mic Conference"), std::string::npos) << at_80;
  EXPECT_NE(at_80.find(" Test Spea"), std::string::npos) << at_80;
  for (const unsigned short columns : {50, 120}) {
    SCOPED_TRACE(columns);
    shell.resize(columns);
    ASSERT_TRUE(drawn_within(columns)) << last_drawn_line(shell.screen());
  }
  // Wide enough again: the names are whole.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return last_drawn_line(shell.screen()).find("Conference Room USB Audio Microphone Array") != std::string::npos;
      },
      kStartup))
      << last_drawn_line(shell.screen());
  shell.type("q");
  EXPECT_EQ(shell.wait_exit(kShutdown), 0) << shell.screen();
}

// A recording that fails is reported in words on a line of its own, with the core's reason.
TEST_F(ShellTest, AFailedRecordingIsShownInWords) {
  accept_notice();
  // A physical microphone that sends digital silence: the recording fails at its start.
  testing::write_scenario(scenario, json{{"default_input", "Built-in Microphone"},
                                         {"default_output", "Built-in Speakers"},
                                         {"devices",
                                          {{{"name", "Built-in Microphone"}, {"signal", {{"type", "zeros"}}}},
                                           {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
                                         {"tap", json::object()}});
  ShellRun shell({}, env());
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup)) << shell.out() << shell.err();
  const cli::Exchange started = request(cli::RequestKind::start);
  ASSERT_TRUE(started.ok());
  ASSERT_FALSE(started.response().ok);
  const auto status = request(cli::RequestKind::status);
  ASSERT_TRUE(status.ok() && status.response().ok);
  const std::string reason = status.response().data->at("last_error").get<std::string>();
  ASSERT_TRUE(testing::wait_until(
      [&] { return shell.out().find("\nRecording failed: " + reason + "\n") != std::string::npos; }, kStartup))
      << shell.out();
  ::kill(shell.pid(), SIGTERM);
  EXPECT_EQ(shell.wait_exit(kShutdown), 0) << shell.out();
  EXPECT_NE(shell.out().find("Asked to end: stopping tesk-core."), std::string::npos) << shell.out();
  EXPECT_EQ(shell.out().find("os error"), std::string::npos) << shell.out();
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
      {"core killed", true, 1, "tesk-core ended unexpectedly (it was killed)."},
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

// A second shell does not start a second core: it shows the first shell's core and leaves it
// running.
TEST_F(ShellTest, SecondShellAttachesToTheRunningCore) {
  accept_notice();
  ShellRun first({}, env());
  ASSERT_TRUE(testing::wait_until([&] { return core_answers(); }, kStartup));
  const pid_t core = child_named(first.pid(), "tesk-core");
  ShellRun second({}, env());
  ASSERT_TRUE(testing::wait_until(
      [&] { return second.out().find("idle | mic Built-in Microphone") != std::string::npos; }, kStartup))
      << second.out() << second.err();
  EXPECT_TRUE(children_of(second.pid()).empty());
  ::kill(second.pid(), SIGINT);
  EXPECT_EQ(second.wait_exit(seconds(20)), 0) << second.out();
  EXPECT_NE(second.out().find("tesk-shell: left tesk-core running (idle). Quit it with tesk-cli quit."),
            std::string::npos)
      << second.out();
  EXPECT_TRUE(core_answers());
  EXPECT_FALSE(ended(core));
}

// A core that someone else started (here as tesk-cli start does) and that records: the shell
// shows it, drives it with its keys without owning it, and leaves it recording.
TEST_F(ShellTest, AttachesToACoreStartedElsewhere) {
  accept_notice();
  const pid_t owner = start_core_elsewhere();
  ASSERT_NE(owner, 0);
  const pid_t core = child_named(owner, "tesk-core");
  ASSERT_NE(core, 0);
  const cli::Exchange started = request(cli::RequestKind::start);
  ASSERT_TRUE(started.ok() && started.response().ok);
  ASSERT_TRUE(recording_for_a_second());

  TerminalRun shell(env());
  ASSERT_TRUE(shell.shows("q leave (tesk-core keeps running)")) << shell.screen();
  ASSERT_TRUE(shell.shows("\r\x1b[2Krecording ")) << shell.screen();
  EXPECT_TRUE(children_of(shell.pid()).empty());

  shell.type("s");
  ASSERT_TRUE(shell.shows("Original WAV files saved.")) << shell.screen();
  shell.type("m");
  ASSERT_TRUE(shell.shows("2) USB Mic")) << shell.screen();
  shell.type("2\r");
  ASSERT_TRUE(shell.shows("Microphone set to USB Mic.")) << shell.screen();
  const std::size_t before_start = shell.screen().size();
  shell.type("r");
  ASSERT_TRUE(recording_for_a_second()) << shell.screen();
  EXPECT_EQ(state()->mic.device, "USB Mic");
  // The shell has seen the new recording too.
  ASSERT_TRUE(testing::wait_until(
      [&] { return shell.screen().find("\r\x1b[2Krecording ", before_start) != std::string::npos; }, kStartup))
      << shell.screen();

  shell.type("q");
  EXPECT_EQ(shell.wait_exit(seconds(20)), 0) << shell.screen();
  EXPECT_TRUE(shell.shows(
      "tesk-shell: left tesk-core running (recording). Stop it with tesk-cli stop, quit it with tesk-cli quit."))
      << shell.screen();
  // Still recording, still the background shell's child.
  const auto after = state();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "recording");
  EXPECT_TRUE(core_answers());
  EXPECT_EQ(proc_stat(core)->ppid, owner);
}

// An attached shell asks for no notice (the core refuses to record without it and says so), and
// ends when the core goes away.
TEST_F(ShellTest, AttachedShellEndsWhenTheCoreGoesAway) {
  start_core_elsewhere();
  ShellRun shell({}, env());
  ASSERT_TRUE(testing::wait_until(
      [&] { return shell.out().find("mic Accept the recording notice first") != std::string::npos; }, kStartup))
      << shell.out() << shell.err();
  EXPECT_EQ(shell.out().find("everyone on the call"), std::string::npos) << shell.out();
  EXPECT_NE(shell.out().find("quit tesk-core (tesk-cli quit) and start tesk-shell again"), std::string::npos)
      << shell.out();
  EXPECT_FALSE(fs::exists(data / "consent-notice.json"));

  (void)request(cli::RequestKind::quit);  // an idle core may exit before its reply is written
  EXPECT_EQ(shell.wait_exit(seconds(20)), 0) << shell.out();
  EXPECT_NE(shell.out().find("tesk-core is no longer running"), std::string::npos) << shell.out();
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
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(fd_target(shell, fd), "/dev/null");
  EXPECT_EQ(fd_target(core, 0), "/dev/null");
  EXPECT_EQ(fd_target(core, 1), "/dev/null");
  // Its standard error went to memory, read while it started to tell why it could not.
  EXPECT_TRUE(fd_target(core, 2).starts_with("/memfd:tesk-core-stderr")) << fd_target(core, 2);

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
