#pragma once
// The simulation's side of sim_observer.h: what its threads and calls record for tests to read.
// Process-wide, like the functions that read it.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/audio_backend.h"

namespace tesk::platform::sim {

// Appends a Core Audio call name to calls().
void record_call(std::string_view name);
void record_tap_description(const TapDescription& description);
void record_aggregate_description(const nlohmann::json& description);

// Keeps `client_data` reachable for the rest of the process: the registration it was given with
// could not be undone, so the caller may have given its memory up to the hardware.
void retain_forever(void* client_data);

// Marks the current thread as inside a user callback for the scope's lifetime (inside_callback()).
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

}  // namespace tesk::platform::sim
