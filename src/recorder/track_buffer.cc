#include "recorder/track_buffer.h"

#include <algorithm>

#include "wav/wav_format.h"

namespace tesk::recorder {

TrackBuffer::TrackBuffer(std::uint32_t sample_rate, std::size_t capacity)
    : sample_rate_(sample_rate),
      capacity_(std::max<std::size_t>(capacity, 1)),
      // Zero-filled, so every page is in memory from here on: placing samples later never waits
      // for the kernel to find a page, which under heavy writeback can take longer than the
      // capture queues hold.
      ring_(std::make_unique<std::int16_t[]>(capacity_)) {}

std::size_t TrackBuffer::capacity_for(std::uint32_t sample_rate, std::chrono::milliseconds span) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(span.count(), 0));
  return static_cast<std::size_t>(std::max<std::uint64_t>(std::uint64_t{sample_rate} * ms / 1000, 1));
}

std::size_t TrackBuffer::room() const {
  return capacity_ - static_cast<std::size_t>(head_ - taken_.load(std::memory_order_acquire));
}

void TrackBuffer::append(std::uint64_t zeros, std::span<const float> samples) {
  // Past the track's end nothing is placed, and nothing is lost.
  const std::uint64_t before_end = end_ > head_ ? end_ - head_ : 0;
  zeros = std::min(zeros, before_end);
  samples = samples.first(static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), before_end - zeros)));
  const std::size_t free = room();
  const auto silence = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, free));
  const std::size_t audio = zeros > free ? 0 : std::min(samples.size(), free - silence);
  std::size_t at = static_cast<std::size_t>(head_ % capacity_);
  for (std::size_t i = 0; i < silence; ++i) {
    ring_[at] = 0;
    if (++at == capacity_) at = 0;
  }
  for (std::size_t i = 0; i < audio; ++i) {
    ring_[at] = wav::encode_sample(samples[i]);
    if (++at == capacity_) at = 0;
  }
  head_ += silence + audio;
  lost_ += samples.size() - audio;
  published_.store(head_, std::memory_order_release);
}

}  // namespace tesk::recorder
