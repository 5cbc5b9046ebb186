#pragma once
// Microphone capture: opens one input device by name and hands its audio, as mono 32-bit float
// chunks stamped with the host time of their first sample, to the recorder thread.
//
// The stream's real-time callback takes a preallocated block from `free_blocks`, fills it and
// passes it through `filled_blocks`; the recorder pops filled blocks, copies them out and returns
// them. Exactly 64 blocks of 8192 samples exist per capture, so the callback never allocates,
// locks or blocks; when no block is free, the buffer's frames are counted as dropped.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/bounded_queue.h"
#include "audio/chunk.h"
#include "audio/failure_note.h"
#include "base/error.h"
#include "platform/capture_backend.h"

namespace tesk::audio {

inline constexpr std::size_t kMicBlockSamples = 8192;
inline constexpr std::size_t kMicBlockCount = 64;

// One preallocated block: mono samples of one buffer (or one part of a larger one).
struct MicBlock {
  std::array<float, kMicBlockSamples> samples{};
  std::size_t len = 0;                    // valid samples
  std::uint32_t sample_rate = 0;          // Hz
  std::uint64_t captured_host_nanos = 0;  // host time of samples[0]
};

// What the recorder receives: a copy of one block's valid samples (1 to 8192 values).
using MicChunk = Chunk;

// The state shared by the owner and the stream; the stream's sink.
struct MicShared final : platform::CaptureSink {
  using Queue = BoundedQueue<MicBlock*, kMicBlockCount>;
  std::vector<MicBlock> blocks;  // sized once; never resized (the queues hold pointers into it)
  Queue free_blocks;
  Queue filled_blocks;
  std::atomic<std::uint64_t> dropped_frames{0};
  FailureNote failure;

  // Mixes the buffer to mono into as many blocks as it needs.
  void on_buffer(const platform::CaptureBuffer& buffer) override;
  void on_failed(std::string_view reason) override { failure.set(reason); }
};

class MicCapture {
 public:
  // Opens and starts the input device named exactly `wanted` on `backend`, which must outlive
  // the capture. Blocks while the sound system answers; errors carry the backend's text.
  static Result<MicCapture> open(platform::CaptureBackend& backend, const std::string& wanted);

  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&&) noexcept = default;
  ~MicCapture() = default;  // closes the device (the stream goes first, then the shared state)

  // The oldest filled block's samples, or nothing. Recorder thread only.
  std::optional<MicChunk> pop_chunk();
  // Stops the stream. Blocks already filled can still be popped afterwards.
  Status stop();
  // Frames lost since the last call (and resets the count).
  std::uint64_t take_dropped() { return shared_->dropped_frames.exchange(0); }
  // True once the stream has reported a failure; never resets.
  bool has_failed() const { return shared_->failure.failed(); }
  // The stream's reason for the failure, once has_failed().
  std::optional<std::string> failure_reason() const { return shared_->failure.reason(); }
  const std::string& name() const { return name_; }
  // The device's rate.
  std::uint32_t sample_rate() const { return stream_->sample_rate(); }

 private:
  MicCapture(std::unique_ptr<MicShared> shared, std::unique_ptr<platform::CaptureStream> stream, std::string name)
      : shared_(std::move(shared)), stream_(std::move(stream)), name_(std::move(name)) {}

  std::unique_ptr<MicShared> shared_;
  std::unique_ptr<platform::CaptureStream> stream_;  // declared after shared_: closed first
  std::string name_;
};

// Allocates the shared state with all 64 blocks free.
std::unique_ptr<MicShared> make_mic_shared();

}  // namespace tesk::audio
