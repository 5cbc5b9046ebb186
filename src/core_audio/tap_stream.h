#pragma once
// System audio as a capture stream: a private global process tap that leaves this process out,
// wrapped in a private aggregate device whose I/O callback feeds the sink, with a listener that
// ends the stream when the tap's format changes.

#include <memory>

#include "base/error.h"
#include "platform/audio_backend.h"
#include "platform/capture_backend.h"

namespace tesk::core_audio {

// Checks the OS version, creates the tap and the aggregate device and registers the I/O callback;
// start() starts the device and the listener. On failure nothing is left behind. Error messages
// name the failing call and its status; the backend's own reason, when it gave one, is the cause.
// `hardware` must outlive the stream. Blocks while the hardware answers.
//
// stop() stops the device and destroys the I/O callback, listener, aggregate device and tap, in
// that order; teardown failures are joined with "; ". Later calls succeed at once.
Result<std::unique_ptr<platform::CaptureStream>> open_tap_stream(platform::AudioBackend& hardware,
                                                                 platform::CaptureSink& sink);

}  // namespace tesk::core_audio
