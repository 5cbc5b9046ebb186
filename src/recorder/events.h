#pragma once
// What a recorder reports while it runs, through its event sink (recorder/event_sink.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "base/date_time.h"

namespace tesk::recorder {

// Recording has begun: files created, metadata saved.
struct Started {
  std::filesystem::path folder;
  std::string mic;     // microphone device name
  std::string system;  // default output device name
  DateTime started_at = DateTime::epoch();
};

// Largest absolute sample of each track since the previous report (every 250 ms).
struct Levels {
  float mic = 0;
  float system = 0;
};

// The microphone changed; `at_sec` whole seconds after the recording began.
struct MicChanged {
  std::string mic;
  std::uint64_t at_sec = 0;
};

// Something the user should know that does not end the recording.
struct Warning {
  std::string message;
};

// Stopped and finalized.
struct Finished {
  std::filesystem::path folder;
  std::uint64_t duration_sec = 0;
};

// Ended with an error while the start was being cancelled; the folder has been removed.
struct StartCancelled {
  std::filesystem::path folder;
};

// Ended with an error.
struct Failed {
  std::filesystem::path folder;
  std::string message;
};

// Any one of the events above.
using RecorderEvent = std::variant<Started, Levels, MicChanged, Warning, Finished, StartCancelled, Failed>;

}  // namespace tesk::recorder
