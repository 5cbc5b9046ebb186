#pragma once
// What a capture hands to the recorder: mono float samples at their device's rate, stamped with
// the host-clock time of the first sample. The microphone and the system tap share this type.

#include <cstdint>
#include <vector>

namespace tesk::audio {

struct Chunk {
  std::vector<float> samples;
  std::uint64_t captured_host_nanos = 0;  // host-clock nanoseconds of samples[0]
  std::uint32_t sample_rate = 0;          // Hz
};

}  // namespace tesk::audio
