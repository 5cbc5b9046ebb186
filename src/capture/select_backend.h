#pragma once
// The capture backend a program records with, chosen once at start-up from TESK_AUDIO and
// passed to whatever needs the sound system; tests build their own.
//
//   "pipewire"           the PipeWire backend (loaded as a module on first use)
//   "pulse"              the PulseAudio backend (likewise)
//   unset                PipeWire when a PipeWire server answers (a local socket probe that
//                        loads nothing and starts no server) and its module loads, else
//                        PulseAudio (PipeWire's own PulseAudio server serves that one too)
//   "sim:/abs/path.json" the Core Audio capture over the simulated hardware of that scenario

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/capture_backend.h"

namespace tesk::capture {

// The backend a TESK_AUDIO value selects. An unusable value gives a backend on which every call
// fails, with the reason.
std::unique_ptr<platform::CaptureBackend> make_backend(std::string_view tesk_audio);
// The same, with `pipewire_answers` deciding what an empty value means (asked only then) and
// `make_pipewire` making the PipeWire backend.
using MakeBackend = std::function<std::unique_ptr<platform::CaptureBackend>()>;
std::unique_ptr<platform::CaptureBackend> make_backend(std::string_view tesk_audio,
                                                       const std::function<bool()>& pipewire_answers,
                                                       const MakeBackend& make_pipewire);
// The backend this process's TESK_AUDIO selects (unset reads as "").
std::unique_ptr<platform::CaptureBackend> make_backend_from_environment();

// The backend TESK_AUDIO selects, made the first time it is needed. For programs that touch the
// sound system only now and then (tesk-cli's offline device list, tesk-shell's fallback menu),
// so most of their runs never load a sound-system module.
class BackendOnDemand {
 public:
  BackendOnDemand() = default;
  BackendOnDemand(const BackendOnDemand&) = delete;
  BackendOnDemand& operator=(const BackendOnDemand&) = delete;

  // Any thread. The first call makes the backend, which may take a few milliseconds; later calls
  // return the same one. Never fails. Owned by this object.
  platform::CaptureBackend& get() {
    std::call_once(made_, [this] { backend_ = make_backend_from_environment(); });
    return *backend_;
  }

 private:
  std::once_flag made_;
  std::unique_ptr<platform::CaptureBackend> backend_;
};

}  // namespace tesk::capture
