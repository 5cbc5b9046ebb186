#pragma once
// The real-time thread of a started simulated aggregate device: calls its I/O proc with the
// tap's audio every buffer_frames frames, at real-time pace, until destroyed.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core_audio_types.h"
#include "platform/sim/scenario.h"
#include "platform/sim/signal.h"
#include "platform/sim/sim_thread.h"

namespace tesk::platform::sim {

struct IoProcSetup {
  AudioObjectID device = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client_data = nullptr;
  const TapDef* tap = nullptr;  // read before the constructor returns; not kept
};

class IoProcRunner {
 public:
  // Starts calling the proc at once (the first buffer comes one buffer's duration later).
  IoProcRunner(const IoProcSetup& setup, SignalCursor signal);
  // Stops and joins: the proc is not running and will not run again.
  ~IoProcRunner() = default;
  IoProcRunner(const IoProcRunner&) = delete;
  IoProcRunner& operator=(const IoProcRunner&) = delete;

 private:
  void run(SimThread& thread);
  void deliver(const BufferSchedule& schedule, std::uint64_t k);

  const AudioObjectID device_;
  const AudioDeviceIOProc proc_;
  void* const client_data_;
  const std::uint32_t sample_rate_;
  const std::uint32_t channels_;
  const std::uint32_t buffer_frames_;
  const bool non_interleaved_;
  const std::optional<std::uint64_t> invalid_host_time_after_nanos_;
  const std::optional<std::uint64_t> null_buffer_after_nanos_;
  SignalCursor signal_;
  // Allocated up front so the thread allocates nothing while delivering.
  std::vector<double> mono_;
  std::vector<float> samples_;  // interleaved frames, or one run of buffer_frames per channel
  std::vector<AudioBuffer> buffers_;
  AudioBufferList list_;
  SimThread thread_;  // last: starts once everything above exists, joins first on destruction
};

}  // namespace tesk::platform::sim
