#include "core/ipc/ipc_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/ipc/protocol.h"
#include "log/log.h"
#include "testing/sim_hardware.h"
#include "testing/temp_dir.h"

namespace tesk::core::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// How long a test waits for something that should happen at once.
constexpr auto kPatience = 10s;

// A temporary directory with a short name: a socket path holds at most 107 bytes.
class ShortTempDir {
 public:
  ShortTempDir() {
    std::string name = "/tmp/tesk-ipc-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~ShortTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ShortTempDir(const ShortTempDir&) = delete;
  ShortTempDir& operator=(const ShortTempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A blocking client that speaks raw bytes, so tests can send anything.
class Client {
 public:
  explicit Client(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = address_of(path);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) close();
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  // Sends every byte; false once the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its line feed; nullopt when the server closes the connection first.
  // Fails the test when nothing happens for `kPatience`.
  std::optional<std::string> read_line() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        ADD_FAILURE() << "no answer and no end within the patience";
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of input, or a reset when the server closed with our bytes unread
        EXPECT_EQ(buffer_, "") << "bytes without a line feed before the end";
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Whether the server closes the connection without answering again.
  bool closed_without_answer() {
    const auto line = read_line();
    EXPECT_FALSE(line) << "unexpected answer: " << *line;
    return !line;
  }

  // Whether anything (bytes or the end) is waiting to be read, without waiting for it.
  [[nodiscard]] bool has_input() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Tells the server nothing more will come.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buffer_;
};

// The fake main thread's answer to status, as a line.
const std::string kStatusAnswer = R"({"ok":true,"data":{"core_running":true}})";

// A server on a temporary socket, with a fake main thread that answers status with
// {"core_running":true}, list with its limit, start with its microphone, drops the slot of stop
// unanswered, keeps devices requests until release_held(), and answers everything else with
// {"cmd":"other"}.
class IpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    auto [sender, receiver] = CoreQueue::make();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  void TearDown() override {
    server_.request_stop();
    if (server_.joinable()) server_.join();
    main_.request_stop();
    if (main_.joinable()) main_.join();
    std::lock_guard lock(mutex_);
    held_.clear();
  }

  [[nodiscard]] fs::path socket_path() const { return dir_.path() / "tesk.sock"; }

  // Starts the server and waits until it listens, which it does once the socket has its final
  // mode. (Probing with connections would leave the server closing them while a test runs.)
  void start_server() {
    start_server_thread();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      struct stat st {};
      if (::stat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == 0600) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server does not listen";
      std::this_thread::sleep_for(2ms);
    }
  }

  void start_server_thread() {
    server_ = std::jthread([path = socket_path(), sender = *sender_](std::stop_token stop) {
      run_ipc_server(path, sender, std::move(stop));
    });
  }

  void start_main_thread() {
    main_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::optional<CoreMessage> message;
        const auto outcome = receiver_->receive_until(message, std::chrono::steady_clock::now() + 20ms);
        if (outcome == CoreQueue::Outcome::ended) return;
        if (outcome != CoreQueue::Outcome::item) continue;
        if (auto* request = std::get_if<RequestMessage>(&*message)) handle(std::move(*request));
      }
    });
  }

  // Waits until `count` devices requests are held.
  void wait_for_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(held_changed_.wait_for(lock, kPatience, [&] { return held_.size() >= count; }));
  }

  // Answers the held requests from this thread.
  void release_held() {
    std::vector<RequestMessage> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (RequestMessage& m : held) std::move(m.reply).send(Response::success(json::array()));
  }

  std::optional<CoreQueue::Receiver> receiver_;
  std::optional<CoreSender> sender_;
  std::jthread server_;
  std::jthread main_;

 private:
  void handle(RequestMessage message) {
    if (message.request.kind == protocol::Command::stop) return;  // dropped unanswered
    if (message.request.kind == protocol::Command::devices) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(message));
      held_changed_.notify_all();
      return;
    }
    std::move(message.reply).send(answer_to(message.request));
  }

  static Response answer_to(const Request& request) {
    if (request.kind == protocol::Command::list) return Response::success(json{{"limit", request.limit}});
    if (request.kind == protocol::Command::start) {
      return Response::success(json{{"mic", request.mic ? json(*request.mic) : json(nullptr)}});
    }
    if (request.kind == protocol::Command::status) return Response::success(json{{"core_running", true}});
    return Response::success(json{{"cmd", "other"}});
  }

  ShortTempDir dir_;
  std::mutex mutex_;
  std::condition_variable held_changed_;
  std::vector<RequestMessage> held_;
};

TEST_F(IpcServer, PipelinedRequestsAreAnsweredInOrder) {
  start_server();
  start_main_thread();
  Client client(socket_path());
  ASSERT_TRUE(
      client.send("{\"cmd\":\"status\"}\n{\"cmd\":\"list\",\"limit\":7}\n{\"cmd\":\"settings\"}\n"
                  "{\"cmd\":\"start\",\"mic\":\"USB Mic\"}\n{\"cmd\":\"list\"}\n"));
  EXPECT_EQ(client.read_line(), kStatusAnswer);
  EXPECT_EQ(client.read_line(), R"({"ok":true,"data":{"limit":7}})");
  EXPECT_EQ(client.read_line(), R"({"ok":true,"data":{"cmd":"other"}})");
  EXPECT_EQ(client.read_line(), R"({"ok":true,"data":{"mic":"USB Mic"}})");
  EXPECT_EQ(client.read_line(), R"({"ok":true,"data":{"limit":5}})");
}

TEST_F(IpcServer, BadRequestsAreAnsweredAndTheConnectionStays) {
  start_server();
  start_main_thread();
  struct Case {
    std::string_view sent;
    std::string_view answer;
  };
  const Case cases[] = {
      {"{\"cmd\":\"status\"}\r\n", kStatusAnswer},
      {"\n", R"({"ok":false,"error":"bad request: EOF while parsing a value at line 1 column 0"})"},
      {"\r\n", R"({"ok":false,"error":"bad request: EOF while parsing a value at line 1 column 0"})"},
      {"{}\n", R"({"ok":false,"error":"bad request: missing field `cmd` at line 1 column 2"})"},
      {"{\"cmd\":\"Start\"}\r\n",
       R"({"ok":false,"error":"bad request: unknown variant `Start`, expected one of `start`, `stop`, `status`, )"
       R"(`list`, `devices`, `settings`, `set_mixed_file`, `set_mic`, `quit` at line 1 column 14"})"},
      {"{\"cmd\":\"set_mixed_file\"}\n",
       R"({"ok":false,"error":"bad request: missing field `enabled` at line 1 column 24"})"},
      {"{\"cmd\":\"list\",\"limit\":\"x\"}\n",
       R"({"ok":false,"error":"bad request: invalid type: string \"x\", expected u64 at line 1 column 25"})"},
      {"[[[[[[[[\n", R"({"ok":false,"error":"bad request: EOF while parsing a list at line 1 column 8"})"},
      // Only the carriage return right before the line feed belongs to the line ending.
      {"{\"cmd\":\"status\"}\r\r\n", kStatusAnswer},
      {"{\"cmd\":\"status\"}\rx\n", R"({"ok":false,"error":"bad request: trailing characters at line 1 column 18"})"},
  };
  Client client(socket_path());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_EQ(client.read_line(), c.answer) << c.sent;
  }
}

TEST_F(IpcServer, LineArrivingInPiecesIsOneRequest) {
  start_server();
  start_main_thread();
  Client client(socket_path());
  for (const std::string_view piece : {"{\"cm", "d\":\"sta", "tus\"}\r", "\n"}) {
    ASSERT_TRUE(client.send(piece));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(client.read_line(), kStatusAnswer);
}

TEST_F(IpcServer, LastLineWithoutLineFeedIsAnsweredBeforeClosing) {
  start_server();
  start_main_thread();
  Client client(socket_path());
  ASSERT_TRUE(client.send("{\"cmd\":\"status\"}\n{\"cmd\":\"status\"}"));
  client.finish_sending();
  EXPECT_EQ(client.read_line(), kStatusAnswer);
  EXPECT_EQ(client.read_line(), kStatusAnswer);
  EXPECT_TRUE(client.closed_without_answer());
}

TEST_F(IpcServer, EndOfInputClosesSilently) {
  start_server();
  Client client(socket_path());
  client.finish_sending();
  EXPECT_TRUE(client.closed_without_answer());
}

TEST_F(IpcServer, LineThatIsNotUtf8ClosesTheConnection) {
  start_server();
  start_main_thread();
  const std::string_view bad_lines[] = {
      "{\"cmd\":\"\xff\"}\n", "\xc3\x28\n",
      "{\"cmd\":\"status\",\"x\":\"\xed\xa0\x80\"}\n",  // an encoded surrogate
      "{\"cmd\":\"status\"}\xc3\r\n",                   // cut off before the line ending
  };
  for (const std::string_view bad : bad_lines) {
    Client client(socket_path());
    ASSERT_TRUE(client.send(std::string("{\"cmd\":\"status\"}\n") + std::string(bad) + "{\"cmd\":\"status\"}\n"));
    EXPECT_EQ(client.read_line(), kStatusAnswer) << bad;
    EXPECT_TRUE(client.closed_without_answer()) << bad;
  }
}

TEST_F(IpcServer, LineLongerThanTheLimitClosesTheConnection) {
  start_server();
  start_main_thread();
  const std::string request = R"({"cmd":"status"})";
  // White space pads a valid request to exactly the limit: still answered.
  {
    Client client(socket_path());
    ASSERT_TRUE(client.send(std::string(kMaxLineLength - request.size(), ' ') + request + "\n"));
    EXPECT_EQ(client.read_line(), kStatusAnswer);
  }
  // One byte more closes the connection, and what follows is not read.
  for (const bool with_line_feed : {true, false}) {
    Client client(socket_path());
    std::string line = std::string(kMaxLineLength + 1 - request.size(), ' ') + request;
    if (with_line_feed) line += "\n" + request + "\n";
    client.send(line);  // may fail part-way once the server has closed
    EXPECT_TRUE(client.closed_without_answer()) << "with line feed: " << with_line_feed;
  }
  // The server itself carries on.
  Client client(socket_path());
  ASSERT_TRUE(client.send(request + "\n"));
  EXPECT_EQ(client.read_line(), kStatusAnswer);
}

TEST_F(IpcServer, DroppedSlotGivesNoResponse) {
  start_server();
  start_main_thread();
  Client client(socket_path());
  ASSERT_TRUE(client.send("{\"cmd\":\"stop\"}\n{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(client.read_line(), R"({"ok":false,"error":"no response"})");
  EXPECT_EQ(client.read_line(), kStatusAnswer);
}

TEST_F(IpcServer, ClosedQueueGivesAppIsShuttingDown) {
  start_server();
  receiver_->close();
  Client client(socket_path());
  ASSERT_TRUE(client.send("{\"cmd\":\"status\"}\n{\"cmd\":\"quit\"}\n{}\n"));
  EXPECT_EQ(client.read_line(), R"({"ok":false,"error":"app is shutting down"})");
  EXPECT_EQ(client.read_line(), R"({"ok":false,"error":"app is shutting down"})");
  EXPECT_EQ(client.read_line(), R"({"ok":false,"error":"bad request: missing field `cmd` at line 1 column 2"})");
}

TEST_F(IpcServer, WaitingClientDoesNotHoldUpOthers) {
  start_server();
  start_main_thread();
  Client waiting(socket_path());
  ASSERT_TRUE(waiting.send("{\"cmd\":\"devices\"}\n"));
  wait_for_held(1);
  Client other(socket_path());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(other.send("{\"cmd\":\"status\"}\n"));
    EXPECT_EQ(other.read_line(), kStatusAnswer);
  }
  release_held();
  EXPECT_EQ(waiting.read_line(), R"({"ok":true,"data":[]})");
}

TEST_F(IpcServer, ClientGoneBeforeItsAnswer) {
  start_server();
  start_main_thread();
  {
    Client gone(socket_path());
    ASSERT_TRUE(gone.send("{\"cmd\":\"devices\"}\n{\"cmd\":\"status\"}\n"));
    wait_for_held(1);  // the request reached the main thread
  }
  release_held();  // its answer has nowhere to go

  Client client(socket_path());
  ASSERT_TRUE(client.send("{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(client.read_line(), kStatusAnswer);
}

TEST_F(IpcServer, ManyConnectionsOpenedAndDropped) {
  start_server();
  start_main_thread();
  std::atomic<int> failed_connects = 0;
  std::thread churn([&] {
    for (int i = 0; i < 2000; ++i) {
      Client c(socket_path());
      if (!c.connected()) {
        ++failed_connects;
        continue;
      }
      switch (i % 5) {
        case 0: break;                                                      // nothing at all
        case 1: c.send("{\"cmd\":"); break;                                 // half a request
        case 2: c.send("{\"cmd\":\"status\"}\n"); break;                    // gone before the answer
        case 3: c.send("\xff\xfe garbage\n"); break;                        // not UTF-8
        case 4: c.send("{\"cmd\":\"nope\"}\n{\"cmd\":\"stop\"}\n"); break;  // bad, then dropped slot
      }
    }
  });
  Client steady(socket_path());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(steady.send("{\"cmd\":\"status\"}\n"));
    ASSERT_EQ(steady.read_line(), kStatusAnswer) << "request " << i;
  }
  churn.join();
  EXPECT_EQ(failed_connects, 0);
  Client after(socket_path());
  ASSERT_TRUE(after.send("{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(after.read_line(), kStatusAnswer);
}

TEST_F(IpcServer, StoppingWhileAnswersAreOutstanding) {
  start_server();
  start_main_thread();
  Client client(socket_path());
  ASSERT_TRUE(client.send("{\"cmd\":\"devices\"}\n"));
  wait_for_held(1);
  server_.request_stop();
  server_.join();
  EXPECT_TRUE(client.closed_without_answer());
  release_held();  // after the server has gone, the answer is dropped
}

TEST_F(IpcServer, StaleSocketFileIsReplaced) {
  // A socket file without a listener behind it, as a crashed core leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(socket_path());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    fs::permissions(socket_path(), fs::perms::owner_all);  // unlike the server's socket
  }
  ASSERT_TRUE(fs::is_socket(socket_path()));
  ASSERT_FALSE(Client(socket_path()).connected());

  start_server();
  start_main_thread();
  Client client(socket_path());
  ASSERT_TRUE(client.send("{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(client.read_line(), kStatusAnswer);
}

TEST_F(IpcServer, OtherFileAtThePathIsReplaced) {
  testing::write_file(socket_path(), "left over");
  start_server();
  EXPECT_TRUE(fs::is_socket(socket_path()));
}

TEST_F(IpcServer, SocketIsPrivateToItsOwner) {
  const mode_t old_mask = ::umask(0);  // the socket would be created world-writable
  start_server_thread();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!Client(socket_path()).connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server does not listen";
    std::this_thread::sleep_for(2ms);
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IpcServer, UnusablePathEndsTheServer) {
  const fs::path paths[] = {
      socket_path().parent_path() / "missing" / "tesk.sock",
      socket_path().parent_path() / std::string(120, 'x'),
  };
  for (const fs::path& path : paths) {
    run_ipc_server(path, *sender_);  // returns instead of serving
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(IpcServer, DescriptorsAreNotInheritedByStartedPrograms) {
  start_server();
  Client client(socket_path());
  ASSERT_TRUE(client.send("{}\n"));
  ASSERT_TRUE(client.read_line());  // the connection is accepted by now
  int sockets = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);  // listener, accepted connection, client
  // Ends the server before the client closes, so that it does not close descriptors that were
  // just inspected from this thread.
  server_.request_stop();
  server_.join();
}

// Ends the child with `code`, saying why on standard error (which the death test shows).
[[noreturn]] void child_exit(int code, const char* why) {
  if (code != 0) std::fprintf(stderr, "child: %s\n", why);
  std::fflush(nullptr);
  _exit(code);
}

// How many times a thread has blocked so far (its voluntary context switches), read from its
// /proc status file `status`, opened beforehand: reading it again needs no new descriptor.
std::uint64_t times_blocked(int status) {
  char text[4096];
  const ssize_t n = ::pread(status, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* field = std::strstr(text, "voluntary_ctxt_switches:");
  return field ? std::strtoull(field + std::strlen("voluntary_ctxt_switches:"), nullptr, 10) : 0;
}

// In a child process: lets the server run out of descriptors while a client waits to be
// accepted, checks that it keeps retrying the accept meanwhile, then frees the descriptors.
// Exits with 0 when the waiting client, and a new one, are served afterwards.
[[noreturn]] void accept_after_running_out_of_descriptors(const fs::path& socket) {
  auto queue = CoreQueue::make();
  queue.second.close();  // every request is answered at once, without a main thread
  std::atomic<pid_t> server_tid{0};
  std::jthread server([&](std::stop_token stop) {
    server_tid = ::gettid();
    run_ipc_server(socket, queue.first, std::move(stop));
  });
  // A first client, kept open, so that no accepted connection is pending or closing from here on.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::optional<Client> first;
  while (!first.emplace(socket).connected()) {
    if (std::chrono::steady_clock::now() > deadline) child_exit(2, "the server does not listen");
    std::this_thread::sleep_for(5ms);
  }
  if (!first->send("{}\n") || !first->read_line()) child_exit(2, "the first client is not served");
  const std::string status_path = "/proc/self/task/" + std::to_string(server_tid.load()) + "/status";
  const int status = ::open(status_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (status < 0) child_exit(3, "cannot read the server thread's status");

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) child_exit(3, "setrlimit");
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  if (filler.empty()) child_exit(4, "no descriptor to fill");
  ::close(filler.back());  // room for the client's socket, none for the server's end
  filler.pop_back();
  Client client(socket);
  if (!client.connected() || !client.send("{\"cmd\":\"status\"}\n")) {
    child_exit(5, "the client cannot connect and send (was the listener closed?)");
  }
  if (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0 || errno != EMFILE) {
    child_exit(5, "descriptors are not exhausted: the accept could succeed");
  }

  // Every accept fails now; the server pauses and tries again, blocking in each pause. A server
  // stuck after the failure would not block again, nor would one retrying without a pause.
  const std::uint64_t blocked = times_blocked(status);
  if (!testing::wait_until([&] { return times_blocked(status) >= blocked + 5; })) {
    child_exit(6, "the server does not pause and retry the failed accept");
  }
  if (client.has_input()) child_exit(6, "the client was answered without a descriptor for it");

  for (const int fd : filler) ::close(fd);
  const auto answer = client.read_line();
  if (answer != R"({"ok":false,"error":"app is shutting down"})") child_exit(7, "the waiting client is not served");
  Client later(socket);
  if (!later.send("{\"cmd\":\"status\"}\n") || !later.read_line()) child_exit(8, "a new client is not served");
  server.request_stop();
  server.join();
  child_exit(0, "");
}

TEST(IpcServerAccept, FailedAcceptsAreRetried) {
  std::signal(SIGPIPE, SIG_IGN);
  ShortTempDir dir;
  EXPECT_EXIT(accept_after_running_out_of_descriptors(dir.path() / "tesk.sock"), ::testing::ExitedWithCode(0), "");
}

// In a child process: installs the log at `log`, fails to serve at `missing`, then serves at
// `good` until a client could connect. Exits with 0 when all went as expected.
[[noreturn]] void serve_with_log(const fs::path& log, const fs::path& missing, const fs::path& good) {
  if (!tesk::log::install(log).ok()) _exit(2);
  auto queue = CoreQueue::make();
  run_ipc_server(missing, queue.first);
  std::jthread server([&](std::stop_token stop) { run_ipc_server(good, queue.first, std::move(stop)); });
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!Client(good).connected()) {
    if (std::chrono::steady_clock::now() > deadline) _exit(3);
    std::this_thread::sleep_for(5ms);
  }
  server.request_stop();
  server.join();
  std::fflush(nullptr);
  _exit(0);
}

// The log is process-wide and installed once, so this runs in a child process.
TEST(IpcServerLog, ListeningAndBindFailureAreLogged) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "tesk.log";
  const fs::path good = dir.path() / "tesk.sock";
  const fs::path missing = dir.path() / "missing" / "tesk.sock";
  EXPECT_EXIT(serve_with_log(log, missing, good), ::testing::ExitedWithCode(0), "");
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("ERROR tesk-core: ipc_bind_failed error=No such file or directory (os error 2)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO tesk-core: ipc_listening path=" + good.string() + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tesk::core::ipc
