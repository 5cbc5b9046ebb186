#pragma once
// A private PipeWire server for tests (scripts/pipewire-server.sh): its own session
// bus, pipewire, wireplumber and pipewire-pulse with the test devices ("speakers", "mic"), all
// under a temporary directory. While it runs, this process's environment points libpipewire and
// libpulse clients at it.
//
// It never outlives the test program: the destructor stops it, and a guard process started with
// it stops it too should the program end any other way (a crash, a kill). Test-only.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"

namespace tesk::testing {

class PrivatePipeWire {
 public:
  // Starts a server; the reason when it cannot (not installed, did not start).
  static Result<std::unique_ptr<PrivatePipeWire>> start();
  // Stops the server, restores the environment and removes the directory.
  ~PrivatePipeWire();
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // Kills the pipewire daemon itself (SIGKILL), as a crash would.
  void kill_pipewire() const;
  // Stops whatever is left of the server and starts it again with the same environment.
  Status restart();

  // Runs pactl against the server; its standard output, or an error with its standard error.
  Result<std::string> pactl(const std::vector<std::string>& args) const;
  // Plays `wav` into the output node named `target` (pw-play); the player runs until the file
  // ends or the returned process is destroyed.
  Result<ChildProcess> play(const std::filesystem::path& wav, const std::string& target) const;
  // Plays `wav` (mono) into the microphone (the script's feed); the player's pid.
  Result<pid_t> feed_microphone(const std::filesystem::path& wav) const;

 private:
  PrivatePipeWire(std::filesystem::path dir, int guard_pipe, pid_t guard);
  // Runs the script with `args`; its standard output.
  Result<std::string> script(const std::vector<std::string>& args) const;
  Status start_server();

  std::filesystem::path dir_;
  int guard_pipe_ = -1;  // the guard stops the server when this closes
  pid_t guard_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

// Writes a 48 kHz 16-bit WAV file of a 440 Hz sine at `level` (0..1) in every channel.
Status write_tone(const std::filesystem::path& path, std::uint16_t channels, float level, double seconds);

}  // namespace tesk::testing
