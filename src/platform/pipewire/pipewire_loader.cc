// make_pipewire_capture_backend(): loads the PipeWire backend module on first use (a module for
// the same reason as the PulseAudio one: see pulse/CMakeLists.txt), and pipewire_server_answers(),
// which tells whether a server is there without loading libpipewire.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/backend_module.h"
#include "platform/unavailable_capture.h"

namespace tesk::platform {
namespace {

// Where libpipewire connects by default: PIPEWIRE_REMOTE (a path, or a name in the runtime
// directory), else "pipewire-0"; the runtime directory is PIPEWIRE_RUNTIME_DIR, else
// XDG_RUNTIME_DIR, else USERPROFILE, else the system-wide /run/pipewire.
std::string default_socket_path() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
  if (name.front() == '/') return name;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const char* dir = std::getenv(variable);
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + name;
  }
  return "/run/pipewire/" + name;
}

}  // namespace

std::unique_ptr<CaptureBackend> make_pipewire_capture_backend() {
  return load_backend_module(BackendModule{"libtesk_pipewire.so", "tesk_pipewire_make_backend", "PipeWire"});
}

bool pipewire_server_answers() {
  const std::string path = default_socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A local connect is answered at once: accepted, refused, or (a listener whose queue is full,
  // busy but there) would block.
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const bool answers = connected == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return answers;
}

}  // namespace tesk::platform
