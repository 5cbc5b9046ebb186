#pragma once
// The recorder thread's body: one recording from the start phase through the main loop to the
// stop sequence, and what happens to the folder when it ends with an error.

#include <atomic>
#include <memory>

#include "data_store/meta.h"
#include "recorder/event_sink.h"
#include "recorder/recorder.h"
#include "recorder/start_gate.h"

namespace tesk::recorder {

struct RunInput {
  StartParams params;
  CommandQueue::Receiver commands;
  std::shared_ptr<StartGate> gate;
  std::shared_ptr<EventSink> events;
  RecorderOptions options;
  // Shared with the caller: kept alive while this thread may still be inside a device call.
  std::shared_ptr<platform::CaptureBackend> hardware;
};

// Stores the recording's dropped milliseconds and adds "audio_dropped" from one second on.
void record_dropped(Meta& meta, std::uint64_t mic_ms, std::uint64_t system_ms);

// Runs the recording and sends its final event (Finished, StartCancelled or Failed).
void recorder_thread(RunInput input);

}  // namespace tesk::recorder
