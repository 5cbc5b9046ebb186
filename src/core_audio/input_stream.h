#pragma once
// A microphone of the stream layer as a capture stream: the device with exactly the wanted name,
// opened in its default input configuration, each buffer converted from the device's native
// format to mono float on the stream's real-time thread.

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/audio_backend.h"
#include "platform/capture_backend.h"

namespace tesk::core_audio {

// Frames of one delivery at most; a larger device buffer is handed on in several.
inline constexpr std::size_t kInputPieceFrames = 8192;

// A stopped stream from the device named `wanted` on `hardware`, which must outlive it. Errors:
// "could not enumerate microphones", "microphone not found: NAME", "could not read microphone
// format for NAME", "unsupported microphone sample format: FORMAT", or the backend's own.
Result<std::unique_ptr<platform::CaptureStream>> open_input_stream(platform::AudioBackend& hardware,
                                                                   const std::string& wanted,
                                                                   platform::CaptureSink& sink);

}  // namespace tesk::core_audio
