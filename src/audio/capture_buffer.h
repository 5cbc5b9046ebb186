#pragma once
// What both captures do with a buffer a stream hands them, on the stream's real-time thread:
// find when its first frame was captured, and mix its frames to mono. No allocation or lock.

#include <cstddef>
#include <cstdint>

#include "platform/capture_backend.h"

namespace tesk::audio {

// Frames at `rate` in nanoseconds, rounded down (0 at rate 0).
std::uint64_t frames_to_nanos(std::uint64_t frames, std::uint32_t rate);

// Host-clock nanoseconds of the buffer's first frame: its capture time, or, when it has none
// (or a negative one), now less the buffer's duration.
std::uint64_t first_frame_nanos(const platform::CaptureBuffer& buffer);

// The mean over the channels of `count` frames from frame `first`, into `out`.
void mix_to_mono(const platform::CaptureBuffer& buffer, std::size_t first, std::size_t count, float* out);

}  // namespace tesk::audio
