#pragma once
// System audio capture: everything the machine plays, except this process, as one mono stream.
// The backend's system-audio stream hands its buffers, on its real-time thread, to a fixed ring
// of 32 pieces of at most 4096 frames; the owner (the recorder thread) pops them as chunks
// stamped with host-clock nanoseconds. A failure the stream reports is polled with take_error().
//
// A SystemCapture is used by one thread. Destroying it stops it (ignoring teardown errors).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/chunk.h"
#include "audio/failure_note.h"
#include "base/error.h"
#include "platform/capture_backend.h"

namespace tesk_system_audio_cleanroom {

inline constexpr std::size_t kRingSlots = 32;
inline constexpr std::size_t kPieceFrames = 4096;

// One piece of the stream: 1 to 4096 mono samples.
using SystemChunk = tesk::audio::Chunk;

struct SystemSlot {
  std::array<float, kPieceFrames> samples;
  std::uint64_t count;  // valid samples, 1 to 4096
  std::uint64_t captured_host_nanos;
  std::uint32_t sample_rate;
};

// The ring between the stream's real-time thread (the only writer of slots and of write_index)
// and the owner (the only writer of read_index). A slot's contents are handed over by the release
// store of write_index and reused only after the release store of read_index.
struct SystemShared final : tesk::platform::CaptureSink {
  std::array<SystemSlot, kRingSlots> ring{};
  alignas(64) std::atomic<std::uint64_t> write_index{0};
  alignas(64) std::atomic<std::uint64_t> read_index{0};
  alignas(64) std::atomic<std::uint64_t> dropped{0};
  tesk::audio::FailureNote failure;

  // Mixes the buffer to mono into as many slots as it needs; counts what finds no room.
  void on_buffer(const tesk::platform::CaptureBuffer& buffer) override;
  void on_failed(std::string_view reason) override { failure.set(reason); }
};

class SystemCapture {
 public:
  // Opens and starts the backend's system-audio stream. On failure nothing is left behind.
  // `backend` must outlive the capture. Blocks while the sound system answers.
  static tesk::Result<SystemCapture> open(tesk::platform::CaptureBackend& backend);

  SystemCapture(SystemCapture&& other) noexcept = default;
  SystemCapture& operator=(SystemCapture&& other) noexcept = default;
  SystemCapture(const SystemCapture&) = delete;
  SystemCapture& operator=(const SystemCapture&) = delete;
  ~SystemCapture();

  // The oldest waiting piece, or nothing. Still works after stop().
  std::optional<SystemChunk> pop_chunk();
  // Takes the stream's failure, once, as its message.
  std::optional<std::string> take_error();
  // True once the stream has reported a failure, taken or not; never resets.
  bool has_failed() const { return shared_->failure.failed(); }
  // Frames lost since the last call.
  std::uint64_t take_dropped() { return shared_->dropped.exchange(0); }
  // Stops the stream and lets go of what it holds in the sound system; teardown failures are
  // joined with "; ". Later calls succeed at once.
  tesk::Status stop();
  // The stream's sample rate in Hz.
  std::uint32_t sample_rate() const { return stream_->sample_rate(); }

 private:
  SystemCapture(std::unique_ptr<SystemShared> shared, std::unique_ptr<tesk::platform::CaptureStream> stream)
      : shared_(std::move(shared)), stream_(std::move(stream)) {}

  std::unique_ptr<SystemShared> shared_;
  std::unique_ptr<tesk::platform::CaptureStream> stream_;  // declared after shared_: closed first
  bool error_taken_ = false;
  bool keep_ring_ = false;  // a failed teardown may leave callbacks running into it
};

}  // namespace tesk_system_audio_cleanroom
