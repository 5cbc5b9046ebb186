#include "cli/core_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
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

// The last line of `text` that holds more than white space, trimmed; empty when there is none.
std::string last_line(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  for (;;) {
    const auto end = text.find_last_not_of(kSpace);
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    const auto start = text.find_last_of('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    line.remove_prefix(std::min(line.find_first_not_of(kSpace), line.size()));
    if (!line.empty()) return std::string(line);
  }
}

// Runs the launcher to its end, its standard error collected. Nothing when it succeeded; else a
// failure saying why, in the launched program's own words where it left any.
std::optional<Failure> run_launcher(const Launcher& launcher) {
  const std::string name = launcher.program.filename().string();
  const auto failed = [&name](const std::string& why) {
    return Failure{FailureKind::launch_failed, name + " could not start tesk-core: " + why};
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(Error::last_os().message());
  file::UniqueFd read_end(fds[0]);
  file::UniqueFd write_end(fds[1]);
  auto child = ChildProcess::spawn(launcher.program, launcher.args, {}, -1, write_end.get());
  write_end.reset();
  if (!child) return failed(child.error().message());
  // Until the launched program and whatever it left running have closed their standard error.
  std::string err;
  char buffer[1024];
  for (;;) {
    const ssize_t n = file::retry_eintr([&] { return ::read(read_end.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    if (err.size() < 64 * 1024) err.append(buffer, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  if (!status) return failed(status.error().message());
  if (status->success()) return std::nullopt;
  std::string line = last_line(err);
  if (line.starts_with(name + ": ")) line.erase(0, name.size() + 2);  // it named itself; so do we
  return failed(line.empty() ? status->describe() : line);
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

  if (launcher.program.empty()) return first;
  if (auto failed = run_launcher(launcher)) return *failed;
  const auto deadline = std::chrono::steady_clock::now() + launcher.wait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return first;
    // The path is resolved anew for every probe, like for every request.
    if (core_listening(socket_file())) return send_request(request);
    std::this_thread::sleep_for(launcher.probe_interval);
  }
}

}  // namespace tesk::cli
