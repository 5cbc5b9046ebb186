#pragma once
// A simulated input stream: a thread that calls the data callback with one buffer every
// buffer_frames frames, at real-time pace, in the device's native format.

#include <memory>

#include "platform/audio_backend.h"
#include "platform/sim/scenario.h"
#include "platform/sim/signal.h"

namespace tesk::platform::sim {

// A stopped stream for `device` (the definition it keeps for its lifetime) producing `signal`.
std::unique_ptr<InputStream> make_sim_stream(const DeviceDef& device, SignalCursor signal, InputDataCallback on_data,
                                             InputErrorCallback on_error);

}  // namespace tesk::platform::sim
