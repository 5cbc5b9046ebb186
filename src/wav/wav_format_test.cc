#include "wav/wav_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tesk::wav {
namespace {

std::string as_string(const Header& h) { return std::string(h.begin(), h.end()); }

std::uint32_t le32(const Header& h, std::size_t at) {
  return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 | std::uint32_t{h[at + 2]} << 16 |
         std::uint32_t{h[at + 3]} << 24;
}

TEST(WavFormat, HeaderBytesForAnEmpty48kHzFile) {
  const std::string expected(
      "RIFF\x24\x00\x00\x00WAVE"
      "fmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\xbb\x00\x00\x00\x77\x01\x00\x02\x00\x10\x00"
      "data\x00\x00\x00\x00",
      44);
  EXPECT_EQ(as_string(render_header(0, 48000)), expected);
}

TEST(WavFormat, HeaderBytesWithSamplesAt44100Hz) {
  const std::string expected(
      "RIFF\x2e\x00\x01\x00WAVE"
      "fmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00"
      "data\x0a\x00\x01\x00",
      44);
  EXPECT_EQ(as_string(render_header(0x1000a, 44100)), expected);
}

// The size fields near and past what 32 bits can hold: exact up to the ceiling, then
// saturated at 0xFFFFFFFF, never wrapped to a small value.
TEST(WavFormat, SizeFieldsSaturateAtTheCeiling) {
  struct Case {
    std::uint64_t data_bytes;
    std::uint32_t riff_size;
    std::uint32_t data_size;
  };
  constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
  const Case cases[] = {
      {0, 36, 0},
      {2, 38, 2},
      {kMax32 - 37, 0xFFFFFFFE, 0xFFFFFFDA},  // last exact RIFF size below the ceiling
      {kMax32 - 36, 0xFFFFFFFF, 0xFFFFFFDB},  // RIFF size exactly at the ceiling
      {kMax32 - 35, 0xFFFFFFFF, 0xFFFFFFDC},  // RIFF size would wrap to 0
      {kMax32 - 1, 0xFFFFFFFF, 0xFFFFFFFE},   // largest even data size that fits
      {kMax32, 0xFFFFFFFF, 0xFFFFFFFF},
      {kMax32 + 1, 0xFFFFFFFF, 0xFFFFFFFF},                                 // data size would wrap to 0
      {kMax32 + 37, 0xFFFFFFFF, 0xFFFFFFFF},                                // RIFF size would wrap to 36
      {std::numeric_limits<std::uint64_t>::max(), 0xFFFFFFFF, 0xFFFFFFFF},  // + 36 overflows 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_bytes);
    const Header h = render_header(c.data_bytes, 48000);
    EXPECT_EQ(le32(h, 4), c.riff_size);
    EXPECT_EQ(le32(h, 40), c.data_size);
  }
}

TEST(WavFormat, ByteRateIsTwiceTheSampleRateModulo2To32) {
  struct Case {
    std::uint32_t sample_rate;
    std::uint32_t byte_rate;
  };
  const Case cases[] = {
      {8000, 16000}, {48000, 96000}, {0x7FFFFFFF, 0xFFFFFFFE}, {0x80000000, 0}, {0xFFFFFFFF, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample_rate);
    const Header h = render_header(0, c.sample_rate);
    EXPECT_EQ(le32(h, 24), c.sample_rate);
    EXPECT_EQ(le32(h, 28), c.byte_rate);
  }
}

// Evaluated by the compiler, where an out-of-range or NaN float-to-integer conversion is an
// error rather than whatever the processor happens to return.
static_assert(encode_sample(std::numeric_limits<float>::quiet_NaN()) == 0);
static_assert(encode_sample(std::numeric_limits<float>::infinity()) == 32767);
static_assert(encode_sample(-std::numeric_limits<float>::infinity()) == -32767);

TEST(WavFormat, SampleEncoding) {
  struct Case {
    float in;
    std::int16_t out;
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {1.0f, 32767},
      {2.0f, 32767},
      {-1.0f, -32767},  // symmetric: never -32768
      {-3.0f, -32767},
      {0.5f, 16383},  // 16383.5 truncates toward zero
      {-0.5f, -16383},
      {0.25f, 8191},
      {std::nextafter(1.0f, 0.0f), 32766},
      {std::nextafter(1.0f, 2.0f), 32767},
      {std::nextafter(-1.0f, -2.0f), -32767},
      {1.0f / 32767.0f * 0.999f, 0},
      {kNaN, 0},
      {-kNaN, 0},
      {kInf, 32767},
      {-kInf, -32767},
      {0.0f, 0},
      {-0.0f, 0},
      {1e-30f, 0},
      {-1e-30f, 0},
      {std::numeric_limits<float>::denorm_min(), 0},
      {-std::numeric_limits<float>::denorm_min(), 0},
      {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::lowest(), -32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_sample(c.in), c.out);
  }
}

}  // namespace
}  // namespace tesk::wav
