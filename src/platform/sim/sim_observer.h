#pragma once
// What tests may observe of the simulated hardware, beyond what the backend interface shows.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_backend.h"

namespace tesk::platform::sim {

// True on a simulation thread while it is inside a callback it delivers (data, error, I/O or
// property listener). Lets tests catch allocations or locks made by a real-time callback.
bool inside_callback();

// The tap and aggregate-device calls made so far, by their Core Audio names
// ("AudioHardwareCreateProcessTap", "AudioDeviceStop", …), oldest first.
std::vector<std::string> calls();
void clear_calls();

// The last description passed to create_process_tap / create_aggregate_device.
TapDescription last_tap_description();
nlohmann::json last_aggregate_description();

}  // namespace tesk::platform::sim
