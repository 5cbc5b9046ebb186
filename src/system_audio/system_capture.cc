#include "system_audio/system_capture.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "audio/capture_buffer.h"

namespace tesk_system_audio_cleanroom {
namespace pf = tesk::platform;
namespace {

// Rings a failed teardown may leave the sound system calling into, kept for the rest of the
// process: held from a global that is never destroyed, so they are neither freed nor leaked.
void keep_for_the_process(std::unique_ptr<SystemShared> ring) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<SystemShared>>;
  const std::lock_guard lock(mutex);
  kept->push_back(std::move(ring));
}

}  // namespace

void SystemShared::on_buffer(const pf::CaptureBuffer& buffer) {
  if (buffer.samples == nullptr || buffer.channels == 0) return;
  const std::uint64_t first_nanos = tesk::audio::first_frame_nanos(buffer);
  for (std::size_t done = 0; done < buffer.frames; done += kPieceFrames) {
    const std::size_t count = std::min(kPieceFrames, buffer.frames - done);
    const std::uint64_t write = write_index.load(std::memory_order_relaxed);
    const std::uint64_t next = (write + 1) % kRingSlots;
    if (next == read_index.load(std::memory_order_acquire)) {
      dropped.fetch_add(count);
      continue;
    }
    SystemSlot& slot = ring[write];
    tesk::audio::mix_to_mono(buffer, done, count, slot.samples.data());
    slot.count = count;
    slot.captured_host_nanos = first_nanos + tesk::audio::frames_to_nanos(done, buffer.sample_rate);
    slot.sample_rate = buffer.sample_rate;
    write_index.store(next, std::memory_order_release);
  }
}

tesk::Result<SystemCapture> SystemCapture::open(pf::CaptureBackend& backend) {
  auto shared = std::make_unique<SystemShared>();
  auto stream = backend.open_system_audio(*shared);
  if (!stream) return stream.error();
  // A stream that fails to start is closed here, which removes what it made.
  if (auto started = (*stream)->start(); !started) return started.error();
  return SystemCapture(std::move(shared), std::move(*stream));
}

SystemCapture::~SystemCapture() {
  if (!stream_) return;  // moved from
  (void)stop();
  if (keep_ring_) keep_for_the_process(std::move(shared_));
}

std::optional<SystemChunk> SystemCapture::pop_chunk() {
  SystemShared& shared = *shared_;
  const std::uint64_t read = shared.read_index.load(std::memory_order_relaxed);
  if (read == shared.write_index.load(std::memory_order_acquire)) return std::nullopt;
  const SystemSlot& slot = shared.ring[read];
  SystemChunk chunk;
  chunk.samples.assign(slot.samples.begin(), slot.samples.begin() + static_cast<std::ptrdiff_t>(slot.count));
  chunk.captured_host_nanos = slot.captured_host_nanos;
  chunk.sample_rate = slot.sample_rate;
  shared.read_index.store((read + 1) % kRingSlots, std::memory_order_release);
  return chunk;
}

std::optional<std::string> SystemCapture::take_error() {
  if (error_taken_) return std::nullopt;
  auto reason = shared_->failure.reason();
  if (reason) error_taken_ = true;
  return reason;
}

tesk::Status SystemCapture::stop() {
  auto stopped = stream_->stop();
  // The sound system may still call into the ring when its teardown failed: keep the ring for
  // the rest of the process rather than free it under a callback.
  if (!stopped) keep_ring_ = true;
  return stopped;
}

}  // namespace tesk_system_audio_cleanroom
