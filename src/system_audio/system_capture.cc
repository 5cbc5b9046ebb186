#include "system_audio/system_capture.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/uint128.h"
#include "platform/host_clock.h"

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

std::uint64_t frames_to_nanos(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<tesk::uint128>(frames) * 1'000'000'000U / rate);
}

}  // namespace

void SystemShared::on_buffer(const pf::CaptureBuffer& buffer) {
  if (buffer.samples == nullptr || buffer.channels == 0) return;
  std::uint64_t first_nanos = 0;
  if (buffer.capture_nanos && *buffer.capture_nanos >= 0) {
    first_nanos = static_cast<std::uint64_t>(*buffer.capture_nanos);
  } else {
    const std::uint64_t now = pf::host_time_to_nanos(pf::host_time_now());
    const std::uint64_t span = frames_to_nanos(buffer.frames, buffer.sample_rate);
    first_nanos = now > span ? now - span : 0;
  }
  const std::size_t channels = buffer.channels;
  const float scale = 1.0F / static_cast<float>(channels);
  for (std::size_t done = 0; done < buffer.frames; done += kPieceFrames) {
    const std::size_t count = std::min(kPieceFrames, buffer.frames - done);
    const std::uint64_t write = write_index.load(std::memory_order_relaxed);
    const std::uint64_t next = (write + 1) % kRingSlots;
    if (next == read_index.load(std::memory_order_acquire)) {
      dropped.fetch_add(count);
      continue;
    }
    SystemSlot& slot = ring[write];
    const float* in = buffer.samples + done * channels;
    if (channels == 1) {
      std::copy_n(in, count, slot.samples.begin());
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        float sum = 0.0F;
        for (std::size_t c = 0; c < channels; ++c) sum += in[i * channels + c];
        slot.samples[i] = sum * scale;
      }
    }
    slot.count = count;
    slot.captured_host_nanos = first_nanos + frames_to_nanos(done, buffer.sample_rate);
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
