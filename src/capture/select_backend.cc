#include "capture/select_backend.h"

#include <cstdlib>
#include <functional>
#include <string>

#include "capture/sim_capture.h"
#include "platform/unavailable_capture.h"

namespace tesk::capture {

std::unique_ptr<platform::CaptureBackend> make_backend(std::string_view value) {
  return make_backend(value, &platform::pipewire_server_answers, &platform::make_pipewire_capture_backend);
}

std::unique_ptr<platform::CaptureBackend> make_backend(std::string_view value,
                                                       const std::function<bool()>& pipewire_answers,
                                                       const MakeBackend& make_pipewire) {
  if (value == "pipewire") return make_pipewire();
  if (value == "pulse") return platform::make_pulse_capture_backend();
  if (value.empty()) {
    // PipeWire's own backend where its server runs (its PulseAudio server would serve the
    // PulseAudio backend too, but only the native one stamps buffers by the graph's clock);
    // PulseAudio otherwise, and also where the PipeWire module cannot be loaded (a machine
    // without libpipewire): PipeWire's PulseAudio server then still records.
    if (pipewire_answers()) {
      auto pipewire = make_pipewire();
      if (pipewire->usable()) return pipewire;
    }
    return platform::make_pulse_capture_backend();
  }
  constexpr std::string_view kSim = "sim:";
  if (value.starts_with(kSim)) {
    std::string path(value.substr(kSim.size()));
    if (path.empty() || path.front() != '/') {
      return platform::make_unavailable_capture("TESK_AUDIO=sim: needs an absolute scenario path, got \"" + path +
                                                "\"");
    }
    return make_sim_capture(std::move(path));
  }
  return platform::make_unavailable_capture("TESK_AUDIO=" + std::string(value) +
                                            " names no audio backend (use pipewire, pulse or sim:/path)");
}

std::unique_ptr<platform::CaptureBackend> make_backend_from_environment() {
  const char* value = std::getenv("TESK_AUDIO");
  return make_backend(value ? value : "");
}

}  // namespace tesk::capture
