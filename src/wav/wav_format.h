#pragma once
// The WAV files this system writes: mono, 16-bit signed PCM, one 44-byte header (a "RIFF"
// chunk holding "fmt " and "data") followed by the samples. No other chunk is ever written.
// All integers are little-endian. Shared by the writer and anything that reads tracks back.
//
// Size fields past 4 GiB: the header can only describe 0xFFFFFFFF bytes. A longer file gets
// saturated size fields (0xFFFFFFFF, which common readers take as "length unknown, read to
// the end of the file") instead of wrapped ones that would describe a short file.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tesk::wav {

inline constexpr std::size_t kHeaderSize = 44;
inline constexpr std::uint32_t kFmtChunkSize = 16;
inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kChannels = 1;
inline constexpr std::uint16_t kBitsPerSample = 16;
inline constexpr std::uint16_t kBytesPerFrame = kChannels * kBitsPerSample / 8;
// The RIFF size counts everything after its own field: the rest of the header plus the samples.
inline constexpr std::uint32_t kRiffSizeOverhead = kHeaderSize - 8;
// The largest value of a 32-bit size field; written when the true size does not fit.
inline constexpr std::uint32_t kSizeUnknown = 0xFFFFFFFF;

// Where each header field starts.
namespace offset {
inline constexpr std::size_t kRiffTag = 0;         // "RIFF"
inline constexpr std::size_t kRiffSize = 4;        // data bytes + 36, saturated
inline constexpr std::size_t kWaveTag = 8;         // "WAVE"
inline constexpr std::size_t kFmtTag = 12;         // "fmt "
inline constexpr std::size_t kFmtSize = 16;        // 16
inline constexpr std::size_t kFormat = 20;         // 1, integer PCM
inline constexpr std::size_t kChannels = 22;       // 1
inline constexpr std::size_t kSampleRate = 24;     // frames per second
inline constexpr std::size_t kByteRate = 28;       // sample rate * 2, modulo 2^32
inline constexpr std::size_t kBlockAlign = 32;     // 2 bytes per frame
inline constexpr std::size_t kBitsPerSample = 34;  // 16
inline constexpr std::size_t kDataTag = 36;        // "data"
inline constexpr std::size_t kDataSize = 40;       // data bytes, saturated
}  // namespace offset

using Header = std::array<std::uint8_t, kHeaderSize>;

// The 16-bit encoding of one float sample nominally in [-1, 1]: clamp to [-1, 1], scale by
// 32767 in single precision, truncate toward zero. NaN becomes 0; a finite input never
// yields -32768, so the encoding is symmetric.
constexpr std::int16_t encode_sample(float value) {
  // NaN passes both clamps; converting it to an integer is undefined, so it is silenced first.
  if (value != value) value = 0.0f;
  value = value < -1.0f ? -1.0f : value;
  value = value > 1.0f ? 1.0f : value;
  // |value * 32767| <= 32767, so the conversion cannot leave the 16-bit range.
  return static_cast<std::int16_t>(value * 32767.0f);
}

namespace detail {
constexpr void put_tag(Header& h, std::size_t at, const char (&tag)[5]) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(tag[i]);
}
constexpr void put_u16(Header& h, std::size_t at, std::uint16_t v) {
  h[at] = static_cast<std::uint8_t>(v);
  h[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void put_u32(Header& h, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr std::uint32_t saturate_u32(std::uint64_t v) {
  return v > kSizeUnknown ? kSizeUnknown : static_cast<std::uint32_t>(v);
}
}  // namespace detail

// The header of a file holding `data_bytes` bytes of samples at `sample_rate` frames per
// second. The data size is min(data_bytes, 0xFFFFFFFF) and the RIFF size
// min(data_bytes + 36, 0xFFFFFFFF); the byte rate is sample_rate * 2 modulo 2^32.
constexpr Header render_header(std::uint64_t data_bytes, std::uint32_t sample_rate) {
  Header h{};
  detail::put_tag(h, offset::kRiffTag, "RIFF");
  // Compared before adding so that no 64-bit count can wrap the sum.
  detail::put_u32(h, offset::kRiffSize,
                  data_bytes >= kSizeUnknown - kRiffSizeOverhead
                      ? kSizeUnknown
                      : static_cast<std::uint32_t>(data_bytes + kRiffSizeOverhead));
  detail::put_tag(h, offset::kWaveTag, "WAVE");
  detail::put_tag(h, offset::kFmtTag, "fmt ");
  detail::put_u32(h, offset::kFmtSize, kFmtChunkSize);
  detail::put_u16(h, offset::kFormat, kFormatPcm);
  detail::put_u16(h, offset::kChannels, kChannels);
  detail::put_u32(h, offset::kSampleRate, sample_rate);
  detail::put_u32(h, offset::kByteRate, sample_rate * std::uint32_t{kBytesPerFrame});
  detail::put_u16(h, offset::kBlockAlign, kBytesPerFrame);
  detail::put_u16(h, offset::kBitsPerSample, kBitsPerSample);
  detail::put_tag(h, offset::kDataTag, "data");
  detail::put_u32(h, offset::kDataSize, detail::saturate_u32(data_bytes));
  return h;
}

}  // namespace tesk::wav
