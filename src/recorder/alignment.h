#pragma once
// Track alignment: chunks from the two captures are rate-converted to their track's fixed rate
// and placed at the sample index their host-clock stamp implies, so both WAV files share one
// timeline. Sample n of a track at rate r stands for start_host_nanos + n * 1e9 / r. Gaps are
// filled with silence, overlap is dropped, and at stop both tracks are padded to the same
// length in time. Chunks are placed in the track buffers that the disk writer thread empties
// into the files (recorder/disk_writer.h), so none of this waits for the disk. Recorder thread
// only.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/mic_capture.h"
#include "base/error.h"
#include "recorder/drain_pace.h"
#include "recorder/resampler.h"
#include "recorder/track_buffer.h"
#include "system_audio/system_capture.h"
#include "wav/wav_writer.h"

namespace tesk::recorder {

// The open microphone with its rate conversion into the mic track.
struct MicSource {
  audio::MicCapture capture;
  std::uint32_t device_rate = 0;  // the rate the capture reports
  std::string name;               // the device name the capture reports
  Resampler resampler;            // device_rate / target_rate
  std::uint32_t target_rate = 0;  // the rate of mic.wav
};

// Moves every queued microphone chunk into the mic track and raises `peak`; returns what it took.
Drained drain_mic(MicSource& mic, TrackBuffer& track, float& peak, std::uint64_t start_host_nanos);

// Moves every queued system chunk into the system track and raises `peak`; returns what it
// took. A chunk at a rate other than `current_rate` resets `resampler` for the new rate.
Drained drain_system(tesk_system_audio_cleanroom::SystemCapture& capture, TrackBuffer& track, float& peak,
                     std::uint32_t& current_rate, Resampler& resampler, std::uint64_t start_host_nanos);

// drain_system over anything with pop_chunk() returning optional chunks with samples,
// captured_host_nanos and sample_rate (the system capture, or a test's queue).
template <class Source>
Drained drain_system_chunks(Source& source, TrackBuffer& track, float& peak, std::uint32_t& current_rate,
                            Resampler& resampler, std::uint64_t start_host_nanos);

// Places `samples` (at the track's rate, stamped `chunk_host_nanos`) on `track`: pads with zeros
// up to the stamp's sample index (rounded up), or drops the samples that lie before the end of
// the track. What the track buffer has no room for is left out (TrackBuffer::append).
void write_aligned(TrackBuffer& track, std::uint64_t start_host_nanos, std::uint64_t chunk_host_nanos,
                   std::span<const float> samples);

// The sample index of a stamp: ceil(|stamp - start| * rate / 1e9), exact and saturated, with the
// sign of the difference. Exposed for tests.
struct SignedIndex {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
SignedIndex expected_index(std::uint64_t start_host_nanos, std::uint64_t chunk_host_nanos, std::uint32_t rate);

struct AlignedTargets {
  std::uint64_t mic = 0;
  std::uint64_t system = 0;
};

// The end of the recording: the longest of the elapsed time and both tracks' lengths, as a
// sample count at each rate (rounded up). A track rate of 0 (no capture ever reports one)
// contributes no length and keeps its written count as its target.
AlignedTargets aligned_target_samples(std::uint64_t mic_written, std::uint32_t mic_rate, std::uint64_t system_written,
                                      std::uint32_t system_rate, std::chrono::nanoseconds elapsed);

// Appends zeros until `writer` holds `target` samples; never shortens.
Status pad_to_samples(wav::WavWriter& writer, std::uint64_t target);

// Whole seconds of the longer padded track (a rate of 0 counts as 0 seconds).
std::uint64_t duration_sec(const AlignedTargets& targets, std::uint32_t mic_rate, std::uint32_t system_rate);

// Raises `peak` to the largest absolute value of `samples` (NaN never raises it).
void raise_peak(float& peak, std::span<const float> samples);

template <class Source>
Drained drain_system_chunks(Source& source, TrackBuffer& track, float& peak, std::uint32_t& current_rate,
                            Resampler& resampler, std::uint64_t start_host_nanos) {
  const std::uint32_t track_rate = track.sample_rate();
  Drained drained;
  // Kept between drains: the drain allocates nothing once it has seen the largest chunk.
  thread_local std::vector<float> out;
  while (auto chunk = source.pop_chunk()) {
    if (chunk->sample_rate != current_rate) {
      current_rate = chunk->sample_rate;
      resampler = Resampler::for_rates(static_cast<double>(chunk->sample_rate), static_cast<double>(track_rate));
    }
    out.clear();
    out.reserve(chunk->samples.size());
    resampler.process(chunk->samples, out);
    raise_peak(peak, out);
    write_aligned(track, start_host_nanos, chunk->captured_host_nanos, out);
    drained.add(chunk->samples.size(), chunk->sample_rate);
  }
  return drained;
}

}  // namespace tesk::recorder
