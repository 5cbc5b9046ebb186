#pragma once
// tesk's capture interface over Core-Audio-shaped hardware (platform/audio_backend.h): the
// simulated hardware on Linux, the real one on a Mac.

#include <memory>

#include "platform/audio_backend.h"
#include "platform/capture_backend.h"

namespace tesk::core_audio {

std::unique_ptr<platform::CaptureBackend> make_core_audio_capture(std::shared_ptr<platform::AudioBackend> hardware);

}  // namespace tesk::core_audio
