#pragma once
// A microphone of the stream layer: a record stream on one source delivering interleaved
// samples in the capture format to the caller's callbacks.

#include <pulse/context.h>

#include <memory>

#include "base/error.h"
#include "platform/audio_backend.h"
#include "platform/pulse/pulse_loop.h"
#include "platform/pulse/pulse_query.h"

namespace tesk::platform::pulse {

// With the loop lock held: opens a paused stream on `source` with `config`'s channels, rate and
// format (one the server records in: I16, I32 or F32). The stream keeps `loop` alive, takes the
// lock itself in play(), pause() and its destructor, and calls `on_data` / `on_error` on the
// loop thread.
Result<std::unique_ptr<InputStream>> open_input_stream(std::shared_ptr<Loop> loop, pa_context* context,
                                                       const DeviceInfo& source, const StreamConfig& config,
                                                       InputDataCallback on_data, InputErrorCallback on_error);

}  // namespace tesk::platform::pulse
