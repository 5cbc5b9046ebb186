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

asio::awaitable<void> accept_connections(Acceptor acceptor, CoreSender sender, std::shared_ptr<ReplyRelay> relay) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    asio::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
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

  asio::co_spawn(*io, accept_connections(std::move(*acceptor), std::move(sender), relay), [](std::exception_ptr e) {
    // The accept loop ends only by an exception (memory exhaustion): not survivable.
    if (e) std::rethrow_exception(e);
  });
  std::stop_callback on_stop(stop, [&io] { io->stop(); });
  io->run();
}

}  // namespace tesk::core::ipc
