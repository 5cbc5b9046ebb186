#pragma once
// Microphone capture: opens one input device by name and hands its audio, as mono 32-bit float
// chunks stamped with the host time of their first sample, to the recorder thread.
//
// The device's real-time callback takes a preallocated block from `free_blocks`, fills it and
// passes it through `filled_blocks`; the recorder pops filled blocks, copies them out and returns
// them. Exactly 64 blocks of 8192 samples exist per capture, so the callback never allocates,
// locks or blocks; when no block is free, the callback's frames are counted as dropped.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/bounded_queue.h"
#include "audio/chunk.h"
#include "base/error.h"
#include "platform/audio_backend.h"

namespace tesk::audio {

inline constexpr std::size_t kMicBlockSamples = 8192;
inline constexpr std::size_t kMicBlockCount = 64;

// One preallocated block: the mono samples of one callback.
struct MicBlock {
  std::array<float, kMicBlockSamples> samples{};
  std::size_t len = 0;                     // valid samples
  std::uint32_t sample_rate = 0;           // Hz
  std::uint64_t captured_host_nanos = 0;   // host time of samples[0]
};

// What the recorder receives: a copy of one block's valid samples (1 to 8192 values).
using MicChunk = Chunk;

// The state shared by the owner and the device callbacks; freed with the last reference.
struct MicShared {
  using Queue = BoundedQueue<MicBlock*, kMicBlockCount>;

  std::vector<MicBlock> blocks;  // sized once; never resized (the queues hold pointers into it)
  Queue free_blocks;
  Queue filled_blocks;
  std::atomic<std::uint64_t> dropped_frames{0};
  std::atomic<bool> stream_failed{false};
};

class MicCapture {
 public:
  // Opens and starts the input device named exactly `wanted` on `hardware`, which must outlive
  // the capture. Blocks while the hardware answers; errors carry the backend's text as cause.
  static Result<MicCapture> open(platform::AudioBackend& hardware, const std::string& wanted);

  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&&) noexcept = default;
  ~MicCapture() = default;  // closes the device (the stream goes first, then the shared state)

  // The oldest filled block's samples, or nothing. Recorder thread only.
  std::optional<MicChunk> pop_chunk();
  // Pauses the stream. Blocks already filled can still be popped afterwards.
  Status stop();

  // Frames lost since the last call (and resets the count).
  std::uint64_t take_dropped() { return shared_->dropped_frames.exchange(0); }
  // True once the stream has reported an error; never resets.
  bool has_failed() const { return shared_->stream_failed.load(std::memory_order_acquire); }

  const std::string& name() const { return name_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  MicCapture(std::shared_ptr<MicShared> shared, std::unique_ptr<platform::InputStream> stream, std::string name,
             std::uint32_t sample_rate)
      : shared_(std::move(shared)), stream_(std::move(stream)), name_(std::move(name)), sample_rate_(sample_rate) {}

  std::shared_ptr<MicShared> shared_;
  std::unique_ptr<platform::InputStream> stream_;  // declared after shared_: closed first
  std::string name_;
  std::uint32_t sample_rate_ = 0;
};

// The callbacks MicCapture registers, exposed so tests and benchmarks can drive them directly.
// `format` is the format the stream was built with; `channels` its channel count.
void mic_data_callback(MicShared& shared, const platform::InputBuffer& buffer, platform::SampleFormat format,
                       std::size_t channels, std::uint32_t sample_rate);
void mic_error_callback(MicShared& shared, std::string_view error);
// Allocates the shared state with all 64 blocks free.
std::shared_ptr<MicShared> make_mic_shared(std::uint32_t sample_rate);

}  // namespace tesk::audio
