/*
 * Times and downmixes one interleaved capture buffer, keeping no state between calls; the fallback
 * timestamp relies on the frame-to-time conversion.
 */
#include "audio/capture_buffer.h"

#include <algorithm>

#include "base/uint128.h"
#include "platform/host_clock.h"

namespace tesk::audio {

std::uint64_t frames_to_nanos(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  // Widened to 128 bits because frames times 10^9 overflows 64 bits beyond about 18.4 billion
  // frames; 480 frames at 48000 give 10,000,000 ns.
  return static_cast<std::uint64_t>(static_cast<uint128>(frames) * 1'000'000'000U / rate);
}

std::uint64_t first_frame_nanos(const platform::CaptureBuffer& buffer) {
  if (buffer.capture_nanos && *buffer.capture_nanos >= 0) return static_cast<std::uint64_t>(*buffer.capture_nanos);
  const std::uint64_t now = platform::host_time_to_nanos(platform::host_time_now());
  const std::uint64_t span = frames_to_nanos(buffer.frames, buffer.sample_rate);
  // Unsigned subtraction would wrap to a huge time, hence the floor at 0.
  return now > span ? now - span : 0;
}

void mix_to_mono(const platform::CaptureBuffer& buffer, std::size_t first, std::size_t count, float* out) {
  const std::size_t channels = buffer.channels;
  // Frame 2 of a stereo buffer starts at sample 4; first + count must stay within buffer.frames,
  // as nothing here checks it.
  const float* in = buffer.samples + first * channels;
  if (channels == 1) {
    std::copy_n(in, count, out);
    return;
  }
  const float scale = 1.0F / static_cast<float>(channels);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0.0F;
    for (std::size_t c = 0; c < channels; ++c) sum += in[i * channels + c];
    out[i] = sum * scale;
  }
}

}  // namespace tesk::audio
