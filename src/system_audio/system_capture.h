#pragma once
// System audio capture: everything the machine plays, except this process, as one mono stream.
// A private global process tap is wrapped in a private aggregate device; its real-time I/O
// callback cuts the audio into pieces of at most 4096 frames on a 32-slot ring, and the owner
// (the recorder thread) pops them as chunks stamped with host-clock nanoseconds. Errors seen by
// the callbacks, including a change of the tap's format, are polled with take_error().
//
// A SystemCapture is used by one thread. Destroying it stops it (ignoring teardown errors).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/chunk.h"
#include "base/error.h"
#include "platform/audio_backend.h"
#include "platform/core_audio_types.h"
#include "system_audio/tap_shared.h"

namespace tesk_system_audio_cleanroom {

// One piece of the tap: 1 to 4096 mono samples.
using SystemChunk = tesk::audio::Chunk;

// The host time of a piece's first frame: the callback's time plus the piece's offset within
// the callback, with 128-bit intermediates, saturating at the largest 64-bit value.
std::uint64_t piece_host_nanos(std::uint64_t callback_nanos, std::uint64_t frame_offset, std::uint64_t sample_rate);

class SystemCapture {
 public:
  // Checks the OS version, creates the tap and aggregate device, registers the callbacks and
  // starts the device. On failure nothing is left behind (see stop() for what cannot be freed).
  // Error messages name the failing call and its status; the backend's own reason, when it gave
  // one, is the cause. `hardware` must outlive the capture. Blocks while the hardware answers.
  static tesk::Result<SystemCapture> open(tesk::platform::AudioBackend& hardware);

  SystemCapture(SystemCapture&& other) noexcept;
  SystemCapture& operator=(SystemCapture&& other) noexcept;
  SystemCapture(const SystemCapture&) = delete;
  SystemCapture& operator=(const SystemCapture&) = delete;
  ~SystemCapture();

  // The oldest waiting piece, or nothing. Still works after stop() while the state is owned.
  std::optional<SystemChunk> pop_chunk();
  // Takes and clears the callbacks' error, as its message.
  std::optional<std::string> take_error();
  // Frames lost since the last call (0 when the shared state was given up).
  std::uint64_t take_dropped();
  // Stops the device and destroys the I/O callback, listener, aggregate device and tap, in that
  // order; teardown failures are joined with "; ". Idempotent: later calls succeed at once.
  tesk::Status stop();

  // The tap's sample rate in Hz.
  std::uint32_t sample_rate() const { return sample_rate_; }

 protected:
  SystemCapture() = default;

 private:
  // Opens into *this; on failure the caller runs stop().
  tesk::Status start();

  tesk::platform::TapHardware* hw_ = nullptr;  // the backend's; set by open()
  std::unique_ptr<TapShared> shared_;
  tesk::platform::AudioDeviceIOProcID io_proc_id_ = 0;
  std::uint32_t sample_rate_ = 0;
  tesk::platform::AudioObjectID aggregate_device_id_ = 0;
  tesk::platform::AudioObjectID tap_id_ = 0;
  bool listener_registered_ = false;
  bool stopped_ = false;
};

}  // namespace tesk_system_audio_cleanroom
