/*
 * Checks the mono conversion of each supported format, the formats that are refused, and reading
 * from an odd address.
 */
#include "core_audio/sample_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tesk::core_audio {
namespace {

using platform::SampleFormat;

// The vector is a single frame, so its length is the channel count. T has to be the type that
// `format` is read as, since the data passes through a void pointer.
template <class T>
float mono_of(SampleFormat format, std::vector<T> frame) {
  // Outside the range of the expected results, so a converter that wrote nothing would be noticed.
  float out = -99.0F;
  mono_converter(format)(frame.data(), 1, frame.size(), &out);
  return out;
}

TEST(SampleConversion, ValuesOfEachFormat) {
  EXPECT_FLOAT_EQ(mono_of<std::int16_t>(SampleFormat::I16, {32767}), 1.0F);
  // The scale is 32767, so this value, not -32768, gives exactly -1.
  EXPECT_FLOAT_EQ(mono_of<std::int16_t>(SampleFormat::I16, {-32767}), -1.0F);
  EXPECT_FLOAT_EQ(mono_of<std::int16_t>(SampleFormat::I16, {32767, -32767}), 0.0F);
  EXPECT_NEAR(mono_of<std::int16_t>(SampleFormat::I16, {16384, 16384}), 0.5F, 1e-4);
  EXPECT_FLOAT_EQ(mono_of<std::int32_t>(SampleFormat::I32, {std::numeric_limits<std::int32_t>::min()}), -1.0F);
  // 2^30 / 2^31 is 0.5.
  EXPECT_FLOAT_EQ(mono_of<std::int32_t>(SampleFormat::I32, {1 << 30}), 0.5F);
  EXPECT_FLOAT_EQ(mono_of<std::uint16_t>(SampleFormat::U16, {0}), -1.0F);
  EXPECT_FLOAT_EQ(mono_of<std::uint16_t>(SampleFormat::U16, {65535}), 1.0F);
  EXPECT_FLOAT_EQ(mono_of<std::uint32_t>(SampleFormat::U32, {0}), -1.0F);
  // Half of 2^32 scales to 0.5, and 0.5 * 2 - 1 is 0.
  EXPECT_FLOAT_EQ(mono_of<std::uint32_t>(SampleFormat::U32, {0x80000000U}), 0.0F);
  EXPECT_FLOAT_EQ(mono_of<float>(SampleFormat::F32, {0.25F, 0.75F}), 0.5F);
  EXPECT_EQ(mono_of<double>(SampleFormat::F64, {0.1}), static_cast<float>(0.1));
  // Three channels take the general loop instead of the fixed mono and stereo ones.
  EXPECT_FLOAT_EQ(mono_of<float>(SampleFormat::F32, {0.3F, 0.3F, 0.3F}), 0.3F);
}

// Opening a stream relies on null to refuse a format, so both sides of the split are checked.
TEST(SampleConversion, OnlyTheSupportedFormatsHaveAConverter) {
  const SampleFormat supported[] = {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16,
                                    SampleFormat::U32, SampleFormat::F32, SampleFormat::F64};
  const SampleFormat unsupported[] = {SampleFormat::I8,    SampleFormat::I24,    SampleFormat::I64,
                                      SampleFormat::U8,    SampleFormat::U24,    SampleFormat::U64,
                                      SampleFormat::DsdU8, SampleFormat::DsdU16, SampleFormat::DsdU32};
  for (auto f : supported) EXPECT_NE(mono_converter(f), nullptr) << platform::sample_format_name(f);
  for (auto f : unsupported) EXPECT_EQ(mono_converter(f), nullptr) << platform::sample_format_name(f);
}

TEST(SampleConversion, ReadsUnalignedInterleavedFrames) {
  // Three stereo I16 frames starting one byte into the buffer.
  std::vector<unsigned char> bytes(1 + 3 * 2 * 2);
  // The frames average to 1, -1 and (0 + 1) / 2 = 0.5; distinct results would reveal a wrong frame
  // step.
  const std::int16_t values[] = {32767, 32767, -32767, -32767, 0, 32767};
  std::memcpy(bytes.data() + 1, values, sizeof values);
  float out[3];
  mono_converter(SampleFormat::I16)(bytes.data() + 1, 3, 2, out);
  EXPECT_FLOAT_EQ(out[0], 1.0F);
  EXPECT_FLOAT_EQ(out[1], -1.0F);
  EXPECT_FLOAT_EQ(out[2], 0.5F);
}

}  // namespace
}  // namespace tesk::core_audio
