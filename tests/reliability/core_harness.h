#pragma once
// The real tesk-core in a private HOME with simulated hardware, for the reliability harnesses:
// start it as our own child (so its parent stays for its whole life), talk to its socket, kill it,
// and read its memory and descriptor figures from /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/core_process.h"
#include "testing/socket_client.h"

namespace tesk::reliability {

// One connection to the core's socket (reads wait at most 60 s by default).
using SocketClient = testing::SocketClient;

// What /proc/PID/status says about the core's memory, in KiB.
struct MemoryFigures {
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;
};
std::optional<MemoryFigures> memory_of(pid_t pid);
// Open descriptors of a process (entries of /proc/PID/fd); nothing when it is gone.
std::optional<std::size_t> descriptor_count(pid_t pid);

class CoreHarness {
 public:
  // `home` must exist; the data directory, an accepted notice and the scenario go inside it.
  CoreHarness(std::filesystem::path core_path, std::filesystem::path home);
  ~CoreHarness();
  CoreHarness(const CoreHarness&) = delete;
  CoreHarness& operator=(const CoreHarness&) = delete;

  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  [[nodiscard]] std::filesystem::path socket() const { return data_ / "tesk.sock"; }
  [[nodiscard]] std::filesystem::path recordings() const { return data_ / "recordings"; }
  [[nodiscard]] pid_t pid() const { return core_.pid(); }

  // Replaces the simulated hardware atomically.
  void use_hardware(const nlohmann::json& scenario);
  // Starts a core (none may be running); its output goes to /dev/null, its log to tesk.log.
  void start();
  // A client once the socket accepts connections, within `timeout`; nothing otherwise.
  std::optional<SocketClient> connect(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL and reap. No-op when no core runs.
  void kill();
  // Waits for the core to exit by itself; its exit status (128 + signal when killed), or
  // nothing when it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path core_path_;
  std::filesystem::path home_;
  std::filesystem::path data_;
  std::filesystem::path scenario_;
  testing::CoreProcess core_;
};

// The usual simulated machine: one built-in microphone (a 440 Hz sine of amplitude 0.3 at 48 kHz),
// the speakers, and a tap carrying a 220 Hz sine of amplitude 0.2. `mic_buffer_frames` sets the
// microphone's callback size (96 frames = 2 ms).
nlohmann::json standard_hardware(std::uint32_t mic_buffer_frames = 480);
inline constexpr double kMicFreq = 440;
inline constexpr double kMicAmplitude = 0.3;
inline constexpr double kSystemFreq = 220;
inline constexpr double kSystemAmplitude = 0.2;

}  // namespace tesk::reliability
