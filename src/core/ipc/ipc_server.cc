#include "core/ipc/ipc_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "core/ipc/connection.h"
#include "core/ipc/reply_relay.h"
#include "log/events.h"

namespace tesk::core::ipc {
namespace {

using Acceptor = asio::local::stream_protocol::acceptor;
using Socket = asio::local::stream_protocol::socket;

// After a failed accept (most often: out of descriptors) the loop pauses this long, so that a
// lasting failure does not spin the thread.
constexpr std::chrono::milliseconds kAcceptRetryPause{10};
// How often the socket file is looked at: one removed or replaced while the core runs (a clean-up
// of the data directory, a mistaken rm) is put back within this time.
constexpr std::chrono::seconds kSocketCheck{1};

// Which file a path names: device and inode, or nothing when there is none.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

Error to_error(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

// Keeps the server's descriptors out of the programs the core starts.
void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A socket listening at `path` with mode 0600; nullopt, after logging why, when that fails.
std::optional<Acceptor> listen_at(asio::io_context& io, const std::filesystem::path& path) {
  // What is left there belongs to a crashed core: the single-instance lock rules out a live one.
  ::unlink(path.c_str());

  // Checked here because Asio reports a path that does not fit a socket address by throwing.
  const std::string& native = path.native();
  if (native.size() >= sizeof(sockaddr_un::sun_path)) {
    log::ipc_bind_failed(Error::os(ENAMETOOLONG).message());
    return std::nullopt;
  }

  Acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(native), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::ipc_bind_failed(to_error(ec).message());
    return std::nullopt;
  }

  int rc = 0;
  do {
    rc = ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    log::ipc_permissions_failed(Error::last_os().message());
    return std::nullopt;  // the acceptor closes on its way out
  }
  return acceptor;
}

// Accepts connections until the acceptor is closed (when its socket file was put back anew).
asio::awaitable<void> accept_connections(std::shared_ptr<Acceptor> acceptor, CoreSender sender,
                                         std::shared_ptr<ReplyRelay> relay) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    asio::error_code ec;
    Socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor->is_open()) co_return;
    if (ec) {
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    set_close_on_exec(socket.native_handle());
    // A connection task ends on its own; should one fail unexpectedly, only its client notices.
    asio::co_spawn(executor, serve_connection(std::move(socket), sender, relay), asio::detached);
  }
}

// Serves `path` for ever: accepts on `acceptor`, and once a second checks that the socket file
// is still the one it listens on; when it is gone or another file took its place, listens anew
// there (the single-instance lock means no other core can own the path) and lets the old
// listener go. Connections already open are served on either way.
asio::awaitable<void> serve_path(asio::io_context& io, std::filesystem::path path, Acceptor first, CoreSender sender,
                                 std::shared_ptr<ReplyRelay> relay) {
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<Acceptor>(std::move(first));
  auto listening_on = file_identity(path);
  asio::co_spawn(executor, accept_connections(acceptor, sender, relay), asio::detached);
  asio::steady_timer tick(executor);
  for (;;) {
    asio::error_code ec;
    tick.expires_after(kSocketCheck);
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (file_identity(path) == listening_on && listening_on) continue;
    auto fresh = listen_at(io, path);
    if (!fresh) continue;  // logged; tried again at the next check
    log::ipc_listening(path);
    listening_on = file_identity(path);
    acceptor->close(ec);
    acceptor = std::make_shared<Acceptor>(std::move(*fresh));
    asio::co_spawn(executor, accept_connections(acceptor, sender, relay), asio::detached);
  }
}

}  // namespace

void run_ipc_server(const std::filesystem::path& socket_path, CoreSender sender) {
  run_ipc_server(socket_path, std::move(sender), std::stop_token());
}

void run_ipc_server(const std::filesystem::path& socket_path, CoreSender sender, std::stop_token stop) {
  // Declared first, so that it goes last: the tasks and their sockets die with it.
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tesk-core: cannot build the ipc runtime: %s\n", e.what());
    return;
  }

  auto acceptor = listen_at(*io, socket_path);
  if (!acceptor) return;
  log::ipc_listening(socket_path);

  auto relay = std::make_shared<ReplyRelay>(*io);
  // Answers settled after the loop has ended must not reach the io_context being destroyed.
  struct ShutDownRelay {
    ReplyRelay& relay;
    ~ShutDownRelay() { relay.shut_down(); }
  } shut_down_relay{*relay};

  asio::co_spawn(*io, serve_path(*io, socket_path, std::move(*acceptor), std::move(sender), relay),
                 [](std::exception_ptr e) {
                   // The serving loop ends only by an exception (memory exhaustion): not survivable.
                   if (e) std::rethrow_exception(e);
                 });
  std::stop_callback on_stop(stop, [&io] { io->stop(); });
  io->run();
}

}  // namespace tesk::core::ipc
