#pragma once
// Conversion of one native microphone value to a 32-bit float, one row per supported format.
// The converter is chosen once when a stream opens; the real-time callback only calls it.

#include <cstddef>
#include <cstdint>

#include "platform/audio_backend.h"

namespace tesk::core_audio {

// Writes `frames` mono samples to `out`: each the mean over `channels` interleaved values at
// `in` converted to float.
using MonoConverter = void (*)(const void* in, std::size_t frames, std::size_t channels, float* out);

// The converter for `format`, or null for a format the capture does not accept (8-, 24- and
// 64-bit integers, DSD).
MonoConverter mono_converter(platform::SampleFormat format);

// The per-value conversions, exposed for tests.
inline float convert_sample(std::int16_t v) { return static_cast<float>(v) / 32767.0F; }
inline float convert_sample(std::int32_t v) { return static_cast<float>(v) * (1.0F / 2147483648.0F); }
inline float convert_sample(std::uint16_t v) { return static_cast<float>(v) / 65535.0F * 2.0F - 1.0F; }
inline float convert_sample(std::uint32_t v) { return static_cast<float>(v) * (1.0F / 4294967296.0F) * 2.0F - 1.0F; }
inline float convert_sample(float v) { return v; }
inline float convert_sample(double v) { return static_cast<float>(v); }

}  // namespace tesk::core_audio
