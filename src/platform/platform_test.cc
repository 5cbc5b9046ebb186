#include <gtest/gtest.h>

#include "platform/audio_backend.h"
#include "platform/host_clock.h"
#include "platform/uuid.h"

namespace tesk::platform {
namespace {

TEST(SampleFormats, NamesRoundTripAndSizesMatchTheContainers) {
  const std::pair<SampleFormat, std::size_t> formats[] = {
      {SampleFormat::I8, 1},  {SampleFormat::I16, 2},  {SampleFormat::I24, 4},   {SampleFormat::I32, 4},
      {SampleFormat::I64, 8}, {SampleFormat::U8, 1},   {SampleFormat::U16, 2},   {SampleFormat::U24, 4},
      {SampleFormat::U32, 4}, {SampleFormat::U64, 8},  {SampleFormat::F32, 4},   {SampleFormat::F64, 8},
      {SampleFormat::DsdU8, 1}, {SampleFormat::DsdU16, 2}, {SampleFormat::DsdU32, 4},
  };
  for (const auto& [format, bytes] : formats) {
    EXPECT_EQ(parse_sample_format(sample_format_name(format)), format);
    EXPECT_EQ(sample_format_bytes(format), bytes) << sample_format_name(format);
  }
  EXPECT_EQ(sample_format_name(SampleFormat::DsdU16), "DsdU16");
  EXPECT_EQ(parse_sample_format("f32"), std::nullopt);
  EXPECT_EQ(parse_sample_format(""), std::nullopt);
}

TEST(HostClock, TicksAreMonotonicNanoseconds) {
  const auto a = host_time_now();
  const auto b = host_time_now();
  EXPECT_LE(a, b);
  EXPECT_EQ(host_time_to_nanos(b), b);
  EXPECT_EQ(nanos_to_host_time(b), b);
}

TEST(Uuid, FreshUpperCaseStrings) {
  const auto a = new_uuid_string();
  const auto b = new_uuid_string();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36U);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
}

}  // namespace
}  // namespace tesk::platform
