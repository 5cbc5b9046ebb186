/*
 * Runs a PipeWire server in a fresh temporary directory through one shell script and points this
 * process's environment at it. start() makes the directory and forks the guard before it builds
 * the object and starts the server, so a server that fails to start is cleaned up by the same
 * destructor as one that ran. The script's output names the variables to set, and their old values
 * wait in saved_environment_ for the destructor. Tools run through run_program get an environment
 * built from the directory, while pw-play inherits the changed one of this process.
 */
#include "testing/private_pipewire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/processes.h"

namespace tesk::testing {
namespace {

constexpr const char* kScript = TESK_SOURCE_DIR "/scripts/pipewire-server.sh";
constexpr std::chrono::seconds kScriptLimit{30};

// The environment the script and the tools run with: the caller's PATH and nothing else.
std::vector<std::string> tool_environment(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + (dir / "home").string(),
          "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PIPEWIRE_RUNTIME_DIR=" + (dir / "run").string(),
          "PULSE_SERVER=unix:" + (dir / "run" / "pulse" / "native").string()};
}

// The first executable match in PATH order, needed because execve does no PATH search of its own.
// With no match the bare name is returned, and running it then normally ends as status 127.
std::filesystem::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Low byte first, as WAV requires, whatever the byte order of the machine: 0x1234 goes out as 34
// 12.
void put_u16(std::ofstream& out, std::uint16_t v) {
  out.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8));
}
void put_u32(std::ofstream& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

Result<std::unique_ptr<PrivatePipeWire>> PrivatePipeWire::start() {
  std::array<char, 32> pattern{};
  std::snprintf(pattern.data(), pattern.size(), "/tmp/tesk-pw-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return Error("could not make a directory for the server", Error::last_os());
  const std::filesystem::path dir = pattern.data();

  // The guard waits for the pipe to close (this process ending, however it ends), stops the
  // server and removes its directory. Everything it needs is prepared before the fork.
  std::array<int, 2> fds{};
  // Close-on-exec matters for the guard: a write end inherited by some program started later would
  // keep the pipe open, and the guard would go on waiting after this process had ended.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return Error("could not make the guard's pipe", Error::last_os());
  const std::string script = kScript;
  const std::string dir_text = dir.string();
  const std::string bash = find_program("bash").string();
  const pid_t guard = ::fork();
  if (guard < 0) return Error("could not start the guard", Error::last_os());
  if (guard == 0) {
    ::close(fds[1]);
    ::setsid();  // out of the test's process group: a Ctrl-C there does not end it first
    // Only end of file (0) ends the wait, once the last write end is closed. That is why the child
    // closes its own copy first. An interrupted read returns -1 and is tried again.
    char byte = 0;
    while (::read(fds[0], &byte, 1) != 0) {
    }
    ::execl(bash.c_str(), bash.c_str(), "-c", R"(bash "$0" stop "$1"; rm -rf "$1")", script.c_str(), dir_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  std::unique_ptr<PrivatePipeWire> server(new PrivatePipeWire(dir, fds[1], guard));
  if (auto started = server->start_server(); !started) return started.error();
  return server;
}

PrivatePipeWire::PrivatePipeWire(std::filesystem::path dir, int guard_pipe, pid_t guard)
    : dir_(std::move(dir)), guard_pipe_(guard_pipe), guard_(guard) {}

// The order matters: the script stops the server while its directory still exists, then closing
// the pipe wakes the guard, which repeats the stop and deletes the directory. Waiting for the
// guard before the close would never return.
PrivatePipeWire::~PrivatePipeWire() {
  (void)script({"stop", dir_.string()});
  ::close(guard_pipe_);
  int status = 0;
  ::waitpid(guard_, &status, 0);
  // A variable that was unset before is removed again, not left as an empty string.
  for (const auto& [name, value] : saved_environment_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The guard has normally deleted the directory by now; the error code keeps a failure here from
  // throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// `args` must not be empty, as its first element is the script's command and names the failure. A
// script killed at the limit reports status 137 (128 + SIGKILL's 9).
Result<std::string> PrivatePipeWire::script(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {kScript};
  all.insert(all.end(), args.begin(), args.end());
  const Ran ran = run_program(find_program("bash").string(), all, tool_environment(dir_),
                              std::chrono::duration_cast<std::chrono::milliseconds>(kScriptLimit));
  if (ran.status != 0) {
    return Error("pipewire-server.sh " + args.front() + " failed (" + std::to_string(ran.status) + "): " + ran.err);
  }
  return ran.out;
}

Status PrivatePipeWire::start_server() {
  auto printed = script({"start", dir_.string()});
  if (!printed) return printed.error();
  // "export NAME=value NAME=value": this process's clients find the server through them.
  std::stringstream words(*printed);
  for (std::string word; words >> word;) {
    // Words without '=' such as "export" are skipped, and the split is at the first '=', so
    // "A=b=c" sets A to "b=c". Splitting on whitespace means a value cannot hold spaces.
    const auto equals = word.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = word.substr(0, equals);
    // Saves a name only the first time it is seen. After restart() the current value is the
    // private server's own, and saving that would lose the caller's.
    if (saved_environment_.size() < 8 && std::none_of(saved_environment_.begin(), saved_environment_.end(),
                                                      [&](const auto& saved) { return saved.first == name; })) {
      const char* old = std::getenv(name.c_str());
      saved_environment_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv(name.c_str(), word.substr(equals + 1).c_str(), 1);
  }
  // libpipewire takes the name of the remote to connect to from this variable, so a value left by
  // the caller could lead clients away from this server.
  if (std::getenv("PIPEWIRE_REMOTE") != nullptr) {
    saved_environment_.emplace_back("PIPEWIRE_REMOTE", std::getenv("PIPEWIRE_REMOTE"));
    ::unsetenv("PIPEWIRE_REMOTE");
  }
  return {};
}

// A missing or unreadable pid file leaves pid at 0 and nothing is sent; the check matters because
// kill() with 0 or a negative pid signals whole process groups.
void PrivatePipeWire::kill_pipewire() const {
  std::ifstream file(dir_ / "pids" / "pipewire.pid");
  pid_t pid = 0;
  if (file >> pid && pid > 0) ::kill(pid, SIGKILL);
}

// Keeps the directory and the guard. The stop comes first even after kill_pipewire(), since the
// other daemons may still be running.
Status PrivatePipeWire::restart() {
  if (auto stopped = script({"stop", dir_.string()}); !stopped) return stopped.error();
  return start_server();
}

Result<std::string> PrivatePipeWire::pactl(const std::vector<std::string>& args) const {
  const Ran ran = run_program(find_program("pactl").string(), args, tool_environment(dir_), std::chrono::seconds(10));
  if (ran.status != 0) return Error("pactl " + args.front() + " failed: " + ran.err);
  return ran.out;
}

Result<ChildProcess> PrivatePipeWire::play(const std::filesystem::path& wav, const std::string& target) const {
  // The process's environment already names the server.
  const std::vector<std::string> args = {"--target", target, wav.string()};
  return ChildProcess::spawn(find_program("pw-play"), args);
}

Result<pid_t> PrivatePipeWire::feed_microphone(const std::filesystem::path& wav) const {
  auto printed = script({"feed", dir_.string(), wav.string()});
  if (!printed) return printed.error();
  // atoi reads the leading digits and ignores what follows them, such as a newline.
  return static_cast<pid_t>(std::atoi(printed->c_str()));
}

Status write_tone(const std::filesystem::path& path, std::uint16_t channels, float level, double seconds) {
  constexpr std::uint32_t kRate = 48000;
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  // Two bytes per sample: one second of stereo is 48000 frames and 192000 data bytes, so the RIFF
  // size below is 192036, the 36 being the header bytes that follow that field.
  const std::uint32_t data_bytes = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put_u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, channels);
  put_u32(out, kRate);
  put_u32(out, kRate * channels * 2);
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  out.write("data", 4);
  put_u32(out, data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double phase = 2.0 * M_PI * 440.0 * i / kRate;
    // At `level` 1 the peak is 32767, the largest 16-bit value; a higher level would not fit. The
    // cast to unsigned when writing keeps the bits, so -1 is stored as FF FF.
    const auto sample = static_cast<std::int16_t>(std::lround(level * 32767.0 * std::sin(phase)));
    for (std::uint16_t c = 0; c < channels; ++c) put_u16(out, static_cast<std::uint16_t>(sample));
  }
  // Closing flushes the buffer, so the check after it also catches a write that fails only at the
  // end, such as on a full disk.
  out.close();
  if (!out) return Error("could not write " + path.string());
  return {};
}

}  // namespace tesk::testing
