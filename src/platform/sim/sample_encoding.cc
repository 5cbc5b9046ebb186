/*
 * Turns mono signal values into bytes of a chosen sample format, repeating each value across the
 * channels of its frame. frame_encoder maps the format to one instance of encode_frames, which
 * calls its enc_ function once per frame. The integer encoders scale the value and finish in
 * round_clamp, the float ones skip scaling and clamping, and the DSD ones ignore their input. No
 * state is kept between calls.
 */
#include "platform/sim/sample_encoding.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tesk::platform::sim {
namespace {

// Rounds to nearest and clamps to [lo, hi]. The comparisons are made in double, so a bound that
// double cannot hold exactly (2^63 − 1, 2^64 − 1) still clamps instead of overflowing.
template <class T>
T round_clamp(double v, T lo, T hi) {
  const double r = std::round(v);
  if (!(r > static_cast<double>(lo))) return lo;  // also catches NaN
  // For int64_t, hi becomes 2^63 as a double, one more than the type holds, so the test must be
  // >=: with > an r of exactly 2^63 would reach the cast, which is undefined.
  if (r >= static_cast<double>(hi)) return hi;
  return static_cast<T>(r);
}

template <class T>
T scale_signed(double x, double scale, T lo, T hi) {
  return round_clamp<T>(x * scale, lo, hi);
}

// Shifts -1..1 to 0..full_scale: with 255, x = 0 gives 127.5 and then 128. Input below -1 turns
// negative and clamps to 0.
template <class T>
T scale_unsigned(double x, double full_scale, T hi) {
  return round_clamp<T>((x + 1.0) / 2.0 * full_scale, T{0}, hi);
}

template <class T>
using Lim = std::numeric_limits<T>;

constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;

// The scale is 127, so -1.0 gives -127; -128 appears only for input below -1.
std::int8_t enc_i8(double x) {
  return scale_signed<std::int8_t>(x, 127.0, Lim<std::int8_t>::min(), Lim<std::int8_t>::max());
}
std::int16_t enc_i16(double x) {
  return scale_signed<std::int16_t>(x, 32767.0, Lim<std::int16_t>::min(), Lim<std::int16_t>::max());
}
// The limits are spelled out because int32_t's own are wider than 24 bits.
std::int32_t enc_i24(double x) { return scale_signed<std::int32_t>(x, 8388607.0, -8388608, 8388607); }
std::int32_t enc_i32(double x) {
  return scale_signed<std::int32_t>(x, kTwo31, Lim<std::int32_t>::min(), Lim<std::int32_t>::max());
}
std::int64_t enc_i64(double x) {
  return scale_signed<std::int64_t>(x, kTwo63, Lim<std::int64_t>::min(), Lim<std::int64_t>::max());
}
std::uint8_t enc_u8(double x) { return scale_unsigned<std::uint8_t>(x, 255.0, Lim<std::uint8_t>::max()); }
std::uint16_t enc_u16(double x) { return scale_unsigned<std::uint16_t>(x, 65535.0, Lim<std::uint16_t>::max()); }
std::uint32_t enc_u24(double x) { return scale_unsigned<std::uint32_t>(x, 16777215.0, 16777215U); }
std::uint32_t enc_u32(double x) { return scale_unsigned<std::uint32_t>(x, 4294967295.0, Lim<std::uint32_t>::max()); }
// Full scale becomes 2^64 in double, so x = 1 relies on the clamp to give 2^64 − 1.
std::uint64_t enc_u64(double x) {
  return scale_unsigned<std::uint64_t>(x, static_cast<double>(Lim<std::uint64_t>::max()), Lim<std::uint64_t>::max());
}
float enc_f32(double x) { return static_cast<float>(x); }
double enc_f64(double x) { return x; }
std::uint8_t enc_dsd8(double) { return 0; }
std::uint16_t enc_dsd16(double) { return 0; }
std::uint32_t enc_dsd32(double) { return 0; }

// Encodes once per frame and copies the result per channel. memcpy lets `out` have any alignment.
template <class T, T (*Encode)(double)>
void encode_frames(const double* mono, std::size_t frames, std::size_t channels, std::byte* out) {
  for (std::size_t i = 0; i < frames; ++i) {
    const T value = Encode(mono[i]);
    for (std::size_t c = 0; c < channels; ++c) {
      std::memcpy(out, &value, sizeof value);
      out += sizeof value;
    }
  }
}

}  // namespace

// The first template argument sets the bytes written per sample, so it must agree with
// sample_format_bytes(format), by which callers size `out`.
FrameEncoder frame_encoder(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return &encode_frames<std::int8_t, enc_i8>;
    case SampleFormat::I16: return &encode_frames<std::int16_t, enc_i16>;
    case SampleFormat::I24: return &encode_frames<std::int32_t, enc_i24>;
    case SampleFormat::I32: return &encode_frames<std::int32_t, enc_i32>;
    case SampleFormat::I64: return &encode_frames<std::int64_t, enc_i64>;
    case SampleFormat::U8: return &encode_frames<std::uint8_t, enc_u8>;
    case SampleFormat::U16: return &encode_frames<std::uint16_t, enc_u16>;
    case SampleFormat::U24: return &encode_frames<std::uint32_t, enc_u24>;
    case SampleFormat::U32: return &encode_frames<std::uint32_t, enc_u32>;
    case SampleFormat::U64: return &encode_frames<std::uint64_t, enc_u64>;
    case SampleFormat::F32: return &encode_frames<float, enc_f32>;
    case SampleFormat::F64: return &encode_frames<double, enc_f64>;
    case SampleFormat::DsdU8: return &encode_frames<std::uint8_t, enc_dsd8>;
    case SampleFormat::DsdU16: return &encode_frames<std::uint16_t, enc_dsd16>;
    case SampleFormat::DsdU32: return &encode_frames<std::uint32_t, enc_dsd32>;
  }
  return &encode_frames<std::uint8_t, enc_dsd8>;  // unreachable: every format is listed
}

}  // namespace tesk::platform::sim
