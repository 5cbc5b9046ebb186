#pragma once
// The backend TESK_AUDIO selects, made the first time it is needed. For programs that touch the
// hardware only now and then (tesk-cli's offline device list, tesk-shell's fallback menu), so
// most of their runs never load the PulseAudio module.

#include <memory>
#include <mutex>

#include "platform/audio_backend.h"

namespace tesk::platform {

class BackendOnDemand {
 public:
  BackendOnDemand() = default;
  BackendOnDemand(const BackendOnDemand&) = delete;
  BackendOnDemand& operator=(const BackendOnDemand&) = delete;

  // Any thread. The first call makes the backend (see make_backend_from_environment), which may
  // take a few milliseconds; later calls return the same one. Never fails: an unusable
  // TESK_AUDIO gives a backend on which every call fails. Owned by this object.
  AudioBackend& get() {
    std::call_once(made_, [this] { backend_ = make_backend_from_environment(); });
    return *backend_;
  }

 private:
  std::once_flag made_;
  std::unique_ptr<AudioBackend> backend_;
};

}  // namespace tesk::platform
