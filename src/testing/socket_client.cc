/*
 * Exchanges JSON lines with a Unix stream socket. The constructor connects, requests go out as one
 * line each, and answers are cut from a buffer that collects whatever the socket delivers. Bytes
 * past a line feed wait there for the next read.
 */
#include "testing/socket_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>

#include "testing/wait.h"

namespace tesk::testing {

SocketClient::SocketClient(const std::filesystem::path& socket, std::chrono::milliseconds receive_timeout) {
  fd_ = file::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return;
  set_receive_timeout(receive_timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A timeout of 1500 ms becomes 1 s and 500000 µs; zero makes reads wait without limit.
bool SocketClient::set_receive_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool SocketClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> SocketClient::read_line() {
  timed_out_ = false;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close (n == 0) leaves the flag false. A partial line stays in buffer_, so a later
    // call can complete it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json SocketClient::request(const nlohmann::json& r) {
  // dump() escapes line feeds inside strings, so the added one is the only one sent.
  if (!send_raw(r.dump() + "\n")) return nullptr;
  const auto line = read_line();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

std::optional<SocketClient> connect_when_listening(const std::filesystem::path& socket,
                                                   std::chrono::milliseconds timeout,
                                                   std::chrono::milliseconds interval) {
  std::optional<SocketClient> client;
  wait_until(
      [&] {
        client.emplace(socket);
        return client->connected();
      },
      timeout, interval);
  // wait_until calls its condition at least once, so client holds a value here.
  if (!client->connected()) client.reset();
  return client;
}

}  // namespace tesk::testing
