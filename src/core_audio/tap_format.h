#pragma once
// Validation of the tap's stream format: only packed native-endian 32-bit float linear PCM, one
// frame per packet, at a whole sample rate, interleaved or one buffer per channel.

#include <cstdint>

#include "base/error.h"
#include "platform/core_audio_types.h"

namespace tesk::core_audio {

// How the tap hands its channels over: interleaved in one buffer, or one buffer per channel.
enum class TapLayout : std::uint8_t { interleaved, non_interleaved };

struct TapFormat {
  TapLayout layout = TapLayout::interleaved;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;

  friend bool operator==(const TapFormat&, const TapFormat&) = default;
};

// The format, or the reason it cannot be captured ("PCM is not floating-point", …).
tesk::Result<TapFormat> validate_tap_format(const tesk::platform::AudioStreamBasicDescription& asbd);

}  // namespace tesk::core_audio
