/*
 * Exercises send_request and send_with_launch over real Unix sockets in the test's home directory.
 * The far end is an in-process server thread that notes the first line of each connection and lets
 * a handler reply, so a test can check both what the client made of the answer and what it sent.
 * Launches run /bin/sh in place of the shell program and leave a marker file as proof that they
 * ran. The server does not unlink its socket file, so a test that binds the path again has to
 * remove the file first.
 */
#include "cli/core_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/file_util.h"
#include "data_store/data_dir.h"
#include "data_store/paths.h"
#include "testing/sim_hardware.h"
#include "testing/temp_dir.h"

namespace tesk::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Binds without listening. Closing the descriptor leaves the socket file on disk, and connecting
// to it is then refused, which is how the tests make a stale socket.
file::UniqueFd bound_socket(const fs::path& path) {
  file::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed, so copying at most one byte less than its size keeps the terminating
  // NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// A stand-in core on a Unix socket: each connection's first line (possibly empty) is recorded,
// then the connection's handler decides what comes back.
class FakeCore {
 public:
  using Handler = std::function<void(int fd)>;

  // Listening starts before the constructor returns, so a client may connect at once: the
  // connection queues in the backlog until the thread accepts it.
  FakeCore(const fs::path& path, Handler handler) : listener_(bound_socket(path)), handler_(std::move(handler)) {
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCore() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
    // The thread leaves serve() only between connections, so this waits for a running handler to
    // return.
    thread_.join();
  }
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  // Copies under the lock, because the server thread may still be appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Handlers.
  static Handler answer(const std::string& bytes) {
    // The bytes are captured by value, since the handler outlives the argument. The write result
    // is dropped because a probe may already have hung up.
    return [bytes](int fd) { (void)file::write_all(fd, bytes); };
  }
  // Keeps the connection open without a reply until the client closes it, so the client runs into
  // its receive timeout instead of an end of stream.
  static void silent(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }

 private:
  // Serves one connection at a time. The line is recorded before the handler runs, so a client
  // that has its answer finds its request in lines(). Leaving the loop body closes the connection,
  // which ends an answer that has no line feed.
  void serve() {
    for (;;) {
      file::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      // A peer that closes without sending anything leaves this empty; that is the trace of a
      // probe connection.
      std::string line;
      char c;
      while (::recv(conn.get(), &c, 1, 0) == 1 && c != '\n') line += c;
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      handler_(conn.get());
    }
  }

  file::UniqueFd listener_;
  Handler handler_;
  // Guards lines_, which the server thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class CoreConnectionTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // the stand-in core writes to probe connections that are already closed
    // The socket file lies in the data directory, which has to exist before bind() can succeed.
    ASSERT_TRUE(ensure_dirs());
  }
  Exchange send(const Request& r, milliseconds timeout = milliseconds(3000)) {
    return send_request(r, socket_file(), timeout);
  }
};

TEST_F(CoreConnectionTest, ReadsOneAnswerWhateverItsFraming) {
  struct Case {
    const char* name;
    FakeCore::Handler handler;
    std::optional<Response> expected;
    // Looked at only when no response is expected.
    FailureKind failure = FailureKind::other;
  };
  const nlohmann::json folder = {{"folder", "/f"}};
  const Case cases[] = {
      {"line", FakeCore::answer("{\"ok\":true,\"data\":{\"folder\":\"/f\"}}\n"), Response::success(folder)},
      {"no final line feed", FakeCore::answer("{\"ok\":true,\"data\":{\"folder\":\"/f\"}}"), Response::success(folder)},
      {"two pieces",
       [](int fd) {
         (void)file::write_all(fd, "{\"ok\":tr");
         // Makes the client see an incomplete line first; 50 ms stays well inside the 300 ms
         // receive timeout used below.
         std::this_thread::sleep_for(milliseconds(50));
         (void)file::write_all(fd, "ue,\"data\":{\"folder\":\"/f\"}}\n");
       },
       Response::success(folder)},
      {"only the first line counts", FakeCore::answer("{\"ok\":false,\"error\":\"busy\"}\ngarbage\n"),
       Response::failure("busy")},
      {"closed at once", [](int) {}, std::nullopt, FailureKind::invalid_data},
      {"no ok", FakeCore::answer("{\"data\":{}}\n"), std::nullopt, FailureKind::invalid_data},
      {"not JSON", FakeCore::answer("hello\n"), std::nullopt, FailureKind::invalid_data},
      {"never answers", FakeCore::silent, std::nullopt, FailureKind::would_block},
  };
  for (const auto& c : cases) {
    FakeCore core(socket_file(), c.handler);
    const Exchange e = send(Request::of(RequestKind::status), milliseconds(300));
    if (c.expected) {
      ASSERT_TRUE(e.ok()) << c.name << ": " << e.failure().message;
      EXPECT_EQ(e.response(), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.failure().kind, c.failure) << c.name << ": " << e.failure().message;
    }
    // Exactly one entry also shows that the exchange used a single connection.
    EXPECT_EQ(core.lines(), std::vector<std::string>{R"({"cmd":"status"})"}) << c.name;
    // bind() fails on an existing path, so the file has to go before the next case binds it again.
    fs::remove(socket_file());
  }
}

TEST_F(CoreConnectionTest, ConnectFailuresCarryTheirKind) {
  // Has to come first, while no socket file exists yet.
  EXPECT_EQ(send(Request::of(RequestKind::status)).failure().kind, FailureKind::not_found);
  {
    auto stale = bound_socket(socket_file());  // a socket file nobody listens on, as a crashed core leaves it
  }
  EXPECT_EQ(send(Request::of(RequestKind::status)).failure().kind, FailureKind::connection_refused);
  // 120 characters on top of the home path exceed sun_path, which holds 108 bytes on Linux.
  const fs::path long_path = home() / std::string(120, 'x');
  EXPECT_EQ(send_request(Request::of(RequestKind::status), long_path, milliseconds(100)).failure().kind,
            FailureKind::invalid_input);
}

// Adds a launcher whose only effect is the marker file, so the marker's existence tells whether a
// launch took place.
class LaunchTest : public CoreConnectionTest {
 protected:
  fs::path marker() const { return home() / "launched"; }
  // A launcher that leaves a marker and exits with `status`.
  Launcher launcher(int status, milliseconds wait = milliseconds(15000)) const {
    // The 20 ms probe interval keeps the waiting tests short.
    return Launcher{
        "/bin/sh", {"-c", "touch '" + marker().string() + "'; exit " + std::to_string(status)}, wait, milliseconds(20)};
  }
};

TEST_F(LaunchTest, StartBringsUpTheCoreAndSendsOnAFreshConnection) {
  Request start = Request::of(RequestKind::start);
  std::unique_ptr<FakeCore> core;
  // The "shell" brings the core up some time after the launcher has returned.
  bool launched = false;
  std::thread shell([&] {
    launched = testing::wait_until([&] { return fs::exists(marker()); }, std::chrono::seconds(10));
    if (!launched) return;
    // With probes every 20 ms, several find no socket before the core appears, so the waiting
    // itself is tested.
    std::this_thread::sleep_for(milliseconds(200));
    core = std::make_unique<FakeCore>(socket_file(), FakeCore::answer("{\"ok\":true,\"data\":{\"folder\":\"/f\"}}\n"));
  });
  const Exchange e = send_with_launch(start, launcher(0));
  // Joined ahead of the ASSERTs: returning with a joinable thread would end the process. The join
  // also makes launched and core readable here without a lock.
  shell.join();
  ASSERT_TRUE(launched);
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(e.ok()) << e.failure().message;
  EXPECT_EQ(e.response().data, nlohmann::json({{"folder", "/f"}}));
  // The probe connection carries nothing; the request goes on its own connection.
  EXPECT_EQ(core->lines(), (std::vector<std::string>{"", R"({"cmd":"start","mic":null})"}));
}

// A launcher that fails says why at once, in its own last words where it left any; one that
// succeeds but brings up no core ends in the first attempt's failure after the wait.
TEST_F(LaunchTest, FailedLaunchesSayWhyAtOnce) {
  const Request start = Request::of(RequestKind::start);
  struct Case {
    std::string name;
    Launcher launcher;
    std::string message;
  };
  // The expected text is the program's file name, a fixed phrase and a reason. The first case
  // writes "starting", "cannot: read-only" and an empty line, and the last non-empty one counts. A
  // leading "sh: " is not repeated, and without any output the exit status or signal is the
  // reason.
  const Case cases[] = {
      {"its last line", Launcher{"/bin/sh", {"-c", "echo starting >&2; printf 'cannot: read-only\\n\\n' >&2; exit 1"}},
       "sh could not start tesk-core: cannot: read-only"},
      {"its last line, naming itself", Launcher{"/bin/sh", {"-c", "echo 'sh: no core' >&2; exit 1"}},
       "sh could not start tesk-core: no core"},
      {"silent", launcher(1), "sh could not start tesk-core: exit status: 1"},
      {"killed", Launcher{"/bin/sh", {"-c", "kill -9 $$"}}, "sh could not start tesk-core: signal: 9 (SIGKILL)"},
      {"missing", Launcher{home() / "missing", {}},
       "missing could not start tesk-core: No such file or directory (os error 2)"},
  };
  // Taken by copy, because the wait is changed and the table is const.
  for (auto c : cases) {
    c.launcher.wait = std::chrono::hours(1);  // a wait would hang the test
    const Exchange e = send_with_launch(start, c.launcher);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.failure().kind, FailureKind::launch_failed) << c.name;
    EXPECT_EQ(e.failure().message, c.message) << c.name;
  }
  // Only the "silent" case touches the marker, so its program did run before failing.
  EXPECT_TRUE(fs::exists(marker()));

  // The launcher runs but no core comes up within the wait.
  Exchange e = send_with_launch(start, launcher(0, milliseconds(300)));
  EXPECT_EQ(e.failure().kind, FailureKind::not_found);
  // A stale socket: refused, launched, still refused after the wait.
  { auto stale = bound_socket(socket_file()); }
  // Clears the marker of the earlier launches, so that finding it again proves a new one.
  fs::remove(marker());
  e = send_with_launch(start, launcher(0, milliseconds(300)));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(e.failure().kind, FailureKind::connection_refused);
}

// A launch needs both a start request and an absent core; each half is broken in turn, and the
// missing marker shows that nothing ran.
TEST_F(LaunchTest, OnlyAStartWithNoCoreLaunches) {
  EXPECT_EQ(send_with_launch(Request::of(RequestKind::status), launcher(0)).failure().kind, FailureKind::not_found);
  EXPECT_EQ(send_with_launch(Request::of(RequestKind::quit), launcher(0)).failure().kind, FailureKind::not_found);
  EXPECT_FALSE(fs::exists(marker()));
  // A core that is there but answers nonsense is not launched again.
  FakeCore core(socket_file(), FakeCore::answer("nonsense\n"));
  EXPECT_EQ(send_with_launch(Request::of(RequestKind::start), launcher(0)).failure().kind, FailureKind::invalid_data);
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace tesk::cli
