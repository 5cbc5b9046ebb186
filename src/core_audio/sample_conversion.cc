/*
 * Mixes interleaved native samples down to mono by converting each value to float and averaging
 * each frame. mono_converter selects one instantiation per format, so the format is decided once
 * and the loops never test it.
 */
#include "core_audio/sample_conversion.h"

#include <cstring>

namespace tesk::core_audio {
namespace {

// `index` counts values of T, not bytes. Nothing here can check that the buffer really holds T;
// that rests on the caller's choice of format.
template <class T>
T load(const unsigned char* bytes, std::size_t index) {
  T v;
  // Buffers carry no alignment promise; memcpy compiles to a plain load.
  std::memcpy(&v, bytes + index * sizeof(T), sizeof(T));
  return v;
}

// Mono and stereo get loops with a fixed channel count, which the compiler vectorises.
template <class T, std::size_t Channels>
void to_mono_fixed(const unsigned char* bytes, std::size_t frames, float* out) {
  constexpr auto kCount = static_cast<float>(Channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    // Channels lie side by side: stereo frame 3 is made of values 6 and 7.
    for (std::size_t c = 0; c < Channels; ++c) sum += convert_sample(load<T>(bytes, f * Channels + c));
    out[f] = sum / kCount;
  }
}

template <class T>
void to_mono(const void* in, std::size_t frames, std::size_t channels, float* out) {
  const auto* bytes = static_cast<const unsigned char*>(in);
  if (channels == 1) return to_mono_fixed<T, 1>(bytes, frames, out);
  if (channels == 2) return to_mono_fixed<T, 2>(bytes, frames, out);
  // Reached with any count but 1 and 2. It must not be 0, as 0 / 0 would fill the output with NaN.
  const auto count = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::size_t c = 0; c < channels; ++c) sum += convert_sample(load<T>(bytes, f * channels + c));
    out[f] = sum / count;
  }
}

}  // namespace

MonoConverter mono_converter(platform::SampleFormat format) {
  using platform::SampleFormat;
  switch (format) {
    case SampleFormat::I16: return &to_mono<std::int16_t>;
    case SampleFormat::I32: return &to_mono<std::int32_t>;
    case SampleFormat::U16: return &to_mono<std::uint16_t>;
    case SampleFormat::U32: return &to_mono<std::uint32_t>;
    case SampleFormat::F32: return &to_mono<float>;
    case SampleFormat::F64: return &to_mono<double>;
    // Null tells the caller to refuse the format; open_input_stream turns it into an error.
    default: return nullptr;
  }
}

}  // namespace tesk::core_audio
