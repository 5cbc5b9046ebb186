#include "cli/core_connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/child_process.h"
#include "base/error.h"
#include "base/file_util.h"
#include "data_store/paths.h"
#include "platform/executable_path.h"

namespace tesk::cli {
namespace {

using std::chrono::milliseconds;

// Bytes taken from the connection per read while looking for the answer's line end.
constexpr std::size_t kReadBufferSize = 8192;

FailureKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return FailureKind::not_found;
    case ECONNREFUSED: return FailureKind::connection_refused;
    case EAGAIN: return FailureKind::would_block;
    case ETIMEDOUT: return FailureKind::timed_out;
    default: return FailureKind::other;
  }
}

Failure os_failure(const char* what, int code) {
  return Failure{kind_of_errno(code), std::string(what) + ": " + Error::os(code).message()};
}

// A connected stream socket, or why there is none.
struct Connected {
  file::UniqueFd fd;
  std::optional<Failure> failure;
};

Connected connect_to(const std::filesystem::path& socket) {
  const std::string& path = socket.native();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return {{}, Failure{FailureKind::invalid_input, "socket path does not fit a socket address: " + path}};
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  file::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {{}, os_failure("socket", errno)};
  const int rc =
      file::retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); });
  if (rc != 0) return {{}, os_failure("connect", errno)};
  return {std::move(fd), std::nullopt};
}

std::optional<Failure> write_line(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a core that closed the connection makes the write fail instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("write", errno);
    }
    if (n == 0) return Failure{FailureKind::write_zero, "write: the connection accepted no bytes"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Reads up to and including the first line feed, or to the end of the stream.
std::variant<std::string, Failure> read_line(int fd) {
  std::string line;
  char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("read", errno);
    }
    if (n == 0) return line;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const auto newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      line.append(chunk.substr(0, newline + 1));
      return line;
    }
    line.append(chunk);
  }
}

bool run_launcher(const Launcher& launcher) {
  if (launcher.program.empty()) return false;
  auto child = ChildProcess::spawn(launcher.program, launcher.args);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace

Exchange send_request(const Request& request, const std::filesystem::path& socket, milliseconds receive_timeout) {
  Connected conn = connect_to(socket);
  if (conn.failure) return *conn.failure;
  const int fd = conn.fd.get();

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_failure("set receive timeout", errno);

  if (auto failed = write_line(fd, request.to_line() + "\n")) return *failed;

  auto line = read_line(fd);
  if (auto* failed = std::get_if<Failure>(&line)) return *failed;
  auto response = Response::parse(std::get<std::string>(line));
  if (!response) return Failure{FailureKind::invalid_data, response.error().message()};
  return std::move(*response);
}

Exchange send_request(const Request& request) {
  return send_request(request, socket_file(), receive_timeout(request.kind));
}

bool core_listening(const std::filesystem::path& socket) { return !connect_to(socket).failure; }

Launcher Launcher::beside_executable() {
  const auto exe = platform::executable_path();
  if (!exe) return Launcher{};
  return Launcher{exe->parent_path() / "tesk-shell", {"--background"}};
}

Exchange send_with_launch(const Request& request, const Launcher& launcher) {
  Exchange first = send_request(request);
  if (first.ok() || request.kind != RequestKind::start || !first.failure().is_absent_core()) return first;

  if (!run_launcher(launcher)) return first;
  const auto deadline = std::chrono::steady_clock::now() + launcher.wait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return first;
    // The path is resolved anew for every probe, like for every request.
    if (core_listening(socket_file())) return send_request(request);
    std::this_thread::sleep_for(launcher.probe_interval);
  }
}

}  // namespace tesk::cli
