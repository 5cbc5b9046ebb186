/*
 * Checks the encoders through frame_encoder alone, by what they write to the output buffer. One
 * test runs single values through encode_one and matches them against bytes_of the expected
 * number; the other encodes several frames and channels to check the interleaved layout.
 */
#include "platform/sim/sample_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tesk::platform::sim {
namespace {

// Uses the machine's own byte order, as the encoders do, so the expectations hold on little- and
// big-endian hosts alike.
template <class T>
std::vector<std::byte> bytes_of(T value) {
  std::vector<std::byte> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The buffer is sized by sample_format_bytes, not by the expected type, so a size that disagrees
// with that type fails the comparison: vectors of different length are unequal.
std::vector<std::byte> encode_one(SampleFormat format, double x) {
  std::vector<std::byte> out(sample_format_bytes(format));
  frame_encoder(format)(&x, 1, 1, out.data());
  return out;
}

TEST(SampleEncodingTest, ScalesRoundsAndClampsEachFormat) {
  using I64 = std::numeric_limits<std::int64_t>;
  using U64 = std::numeric_limits<std::uint64_t>;
  struct Case {
    SampleFormat format;
    double x;
    std::vector<std::byte> expected;
  };
  // Inputs of ±1 check the ends of the nominal range, 0.5 and 0 points inside it, and larger
  // values the clamp. For example, I16 at 0.5 is 16383.5 and rounds to 16384, while I8 at -2.0 is
  // -254 and clamps to -128.
  const Case cases[] = {
      {SampleFormat::I8, 0.5, bytes_of<std::int8_t>(64)},  // 63.5 rounds away from zero
      {SampleFormat::I8, -1.0, bytes_of<std::int8_t>(-127)},
      {SampleFormat::I8, 2.0, bytes_of<std::int8_t>(127)},
      {SampleFormat::I8, -2.0, bytes_of<std::int8_t>(-128)},
      {SampleFormat::I16, 0.5, bytes_of<std::int16_t>(16384)},
      {SampleFormat::I16, -1.0, bytes_of<std::int16_t>(-32767)},
      {SampleFormat::I16, -2.0, bytes_of<std::int16_t>(-32768)},
      {SampleFormat::I24, 0.5, bytes_of<std::int32_t>(4194304)},
      {SampleFormat::I24, 2.0, bytes_of<std::int32_t>(8388607)},
      {SampleFormat::I24, -2.0, bytes_of<std::int32_t>(-8388608)},
      {SampleFormat::I32, 0.5, bytes_of<std::int32_t>(1073741824)},
      {SampleFormat::I32, 1.0, bytes_of<std::int32_t>(2147483647)},  // 2^31 does not fit
      {SampleFormat::I32, -1.0, bytes_of<std::int32_t>(-2147483647 - 1)},
      {SampleFormat::I64, 0.5, bytes_of<std::int64_t>(std::int64_t{1} << 62)},
      {SampleFormat::I64, 1.0, bytes_of<std::int64_t>(I64::max())},
      {SampleFormat::I64, -1.0, bytes_of<std::int64_t>(I64::min())},
      {SampleFormat::U8, 0.0, bytes_of<std::uint8_t>(128)},  // 127.5
      {SampleFormat::U8, -1.0, bytes_of<std::uint8_t>(0)},
      {SampleFormat::U8, 1.0, bytes_of<std::uint8_t>(255)},
      {SampleFormat::U8, -3.0, bytes_of<std::uint8_t>(0)},
      {SampleFormat::U16, 0.0, bytes_of<std::uint16_t>(32768)},
      {SampleFormat::U16, 1.0, bytes_of<std::uint16_t>(65535)},
      {SampleFormat::U16, 3.0, bytes_of<std::uint16_t>(65535)},
      {SampleFormat::U24, 0.0, bytes_of<std::uint32_t>(8388608)},
      {SampleFormat::U24, 1.0, bytes_of<std::uint32_t>(16777215)},
      {SampleFormat::U24, 3.0, bytes_of<std::uint32_t>(16777215)},
      {SampleFormat::U32, 0.0, bytes_of<std::uint32_t>(2147483648U)},
      {SampleFormat::U32, 1.0, bytes_of<std::uint32_t>(4294967295U)},
      {SampleFormat::U64, 0.0, bytes_of<std::uint64_t>(std::uint64_t{1} << 63)},
      {SampleFormat::U64, 1.0, bytes_of<std::uint64_t>(U64::max())},
      {SampleFormat::U64, -1.0, bytes_of<std::uint64_t>(0)},
      {SampleFormat::F32, 0.25, bytes_of<float>(0.25F)},
      {SampleFormat::F32, 1.5, bytes_of<float>(1.5F)},  // floats are not clamped
      {SampleFormat::F64, 0.1, bytes_of<double>(0.1)},
      {SampleFormat::DsdU8, 0.5, bytes_of<std::uint8_t>(0)},
      {SampleFormat::DsdU16, 0.5, bytes_of<std::uint16_t>(0)},
      {SampleFormat::DsdU32, 0.5, bytes_of<std::uint32_t>(0)},
  };
  for (const auto& c : cases) {
    // The operands are plain bytes, so the message adds the format and the input to tell which row
    // failed.
    EXPECT_EQ(encode_one(c.format, c.x), c.expected) << sample_format_name(c.format) << " of " << c.x;
  }
}

TEST(SampleEncodingTest, EveryChannelCarriesTheFrameValue) {
  const double mono[] = {0.5, -1.0};
  // Two frames of three channels, prefilled with 99, a value neither frame produces, so a sample
  // left unwritten shows up in the comparison.
  std::vector<std::int16_t> out(2 * 3, 99);
  frame_encoder(SampleFormat::I16)(mono, 2, 3, reinterpret_cast<std::byte*>(out.data()));
  // All channels of frame 0 come before those of frame 1; -1.0 scales to -32767.
  EXPECT_EQ(out, (std::vector<std::int16_t>{16384, 16384, 16384, -32767, -32767, -32767}));
}

}  // namespace
}  // namespace tesk::platform::sim
