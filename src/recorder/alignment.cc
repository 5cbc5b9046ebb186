/*
 * Turns host-clock stamps into sample positions with integer arithmetic, so long recordings gather
 * no rounding drift. While recording, a drain pops chunks until the queue is empty, converts each,
 * raises the peak and passes it to write_aligned, which weighs the stamp's index against the
 * samples already written. For the end, aligned_target_samples expresses one common end time as a
 * sample count per track, the form pad_to_samples and duration_sec work with.
 */
#include "recorder/alignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/uint128.h"

namespace tesk::recorder {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturate(uint128 v) { return v > kMax ? kMax : static_cast<std::uint64_t>(v); }

uint128 ceil_div(uint128 a, uint128 b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

void raise_peak(float& peak, std::span<const float> samples) {
  for (const float s : samples) {
    const float a = std::abs(s);
    if (a > peak) peak = a;  // false for NaN, so NaN never raises the peak
  }
}

SignedIndex expected_index(std::uint64_t start_host_nanos, std::uint64_t chunk_host_nanos, std::uint32_t rate) {
  SignedIndex index;
  index.negative = chunk_host_nanos < start_host_nanos;
  const std::uint64_t distance =
      index.negative ? start_host_nanos - chunk_host_nanos : chunk_host_nanos - start_host_nanos;
  // The product needs at most 96 bits, so it cannot overflow before the division. At 48000, 10 ms
  // gives exactly 480, while 1 ns gives a fraction that rounds up to 1.
  index.magnitude = saturate(ceil_div(static_cast<uint128>(distance) * rate, kNanosPerSecond));
  return index;
}

void write_aligned(TrackBuffer& track, std::uint64_t start_host_nanos, std::uint64_t chunk_host_nanos,
                   std::span<const float> samples) {
  const std::uint64_t written = track.written_samples();
  const SignedIndex expected = expected_index(start_host_nanos, chunk_host_nanos, track.sample_rate());
  // A chunk that starts exactly at the end of the track falls through to the overlap path with an
  // overlap of 0 and is appended whole.
  if (!expected.negative && written < expected.magnitude) {
    track.append(expected.magnitude - written, samples);
    return;
  }
  // Samples before the end of the track cover time already placed.
  const uint128 overlap = expected.negative ? static_cast<uint128>(written) + expected.magnitude
                                            : static_cast<uint128>(written - expected.magnitude);
  // With 480 written and index 432, 48 samples are skipped. The minimum keeps subspan in range
  // when the chunk lies wholly in old time, which leaves an empty span.
  const auto skip = static_cast<std::size_t>(std::min<uint128>(samples.size(), overlap));
  track.append(0, samples.subspan(skip));
}

Drained drain_mic(MicSource& mic, TrackBuffer& track, float& peak, std::uint64_t start_host_nanos) {
  // Kept between drains: the drain allocates nothing once it has seen the largest chunk.
  thread_local std::vector<float> out;
  Drained drained;
  while (auto chunk = mic.capture.pop_chunk()) {
    out.clear();
    out.reserve(chunk->samples.size());
    mic.resampler.process(chunk->samples, out);
    raise_peak(peak, out);
    write_aligned(track, start_host_nanos, chunk->captured_host_nanos, out);
    // Counts the samples as captured, at the device rate, not the converted ones in `out`.
    drained.add(chunk->samples.size(), mic.device_rate);
  }
  return drained;
}

Drained drain_system(tesk_system_audio_cleanroom::SystemCapture& capture, TrackBuffer& track, float& peak,
                     std::uint32_t& current_rate, Resampler& resampler, std::uint64_t start_host_nanos) {
  return drain_system_chunks(capture, track, peak, current_rate, resampler, start_host_nanos);
}

AlignedTargets aligned_target_samples(std::uint64_t mic_written, std::uint32_t mic_rate, std::uint64_t system_written,
                                      std::uint32_t system_rate, std::chrono::nanoseconds elapsed) {
  const auto track_nanos = [](std::uint64_t written, std::uint32_t rate) -> uint128 {
    return rate == 0 ? 0 : ceil_div(static_cast<uint128>(written) * kNanosPerSecond, rate);
  };
  // A negative elapsed time would become a huge unsigned value and set the end, so it counts as 0.
  const uint128 elapsed_nanos = elapsed.count() > 0 ? static_cast<uint128>(elapsed.count()) : 0;
  const uint128 end = std::min<uint128>(
      std::max({elapsed_nanos, track_nanos(mic_written, mic_rate), track_nanos(system_written, system_rate)}), kMax);
  const auto target = [end](std::uint64_t written, std::uint32_t rate) {
    // Rounding up twice can add a sample: 48001 samples at 48000 last 1000020834 ns, which gives a
    // target of 48002.
    return rate == 0 ? written : saturate(ceil_div(end * rate, kNanosPerSecond));
  };
  return {target(mic_written, mic_rate), target(system_written, system_rate)};
}

Status pad_to_samples(wav::WavWriter& writer, std::uint64_t target) {
  while (writer.written_samples() < target) {
    // The first failed write ends the padding and is returned, leaving the file short of its
    // target.
    if (auto s = writer.push_sample(0.0F); !s) return s;
  }
  return {};
}

std::uint64_t duration_sec(const AlignedTargets& targets, std::uint32_t mic_rate, std::uint32_t system_rate) {
  const std::uint64_t mic = mic_rate == 0 ? 0 : targets.mic / mic_rate;
  const std::uint64_t system = system_rate == 0 ? 0 : targets.system / system_rate;
  return std::max(mic, system);
}

}  // namespace tesk::recorder
