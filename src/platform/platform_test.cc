/*
 * Pins down the names and container sizes of the sample formats, and a host clock whose ticks are
 * themselves nanoseconds.
 */
#include <gtest/gtest.h>

#include "platform/audio_backend.h"
#include "platform/host_clock.h"

namespace tesk::platform {
namespace {

TEST(SampleFormats, NamesRoundTripAndSizesMatchTheContainers) {
  // Sizes count the container, not the significant bits, so I24 and U24 take 4 bytes just as I32
  // does.
  const std::pair<SampleFormat, std::size_t> formats[] = {
      {SampleFormat::I8, 1},    {SampleFormat::I16, 2},    {SampleFormat::I24, 4},    {SampleFormat::I32, 4},
      {SampleFormat::I64, 8},   {SampleFormat::U8, 1},     {SampleFormat::U16, 2},    {SampleFormat::U24, 4},
      {SampleFormat::U32, 4},   {SampleFormat::U64, 8},    {SampleFormat::F32, 4},    {SampleFormat::F64, 8},
      {SampleFormat::DsdU8, 1}, {SampleFormat::DsdU16, 2}, {SampleFormat::DsdU32, 4},
  };
  for (const auto& [format, bytes] : formats) {
    EXPECT_EQ(parse_sample_format(sample_format_name(format)), format);
    EXPECT_EQ(sample_format_bytes(format), bytes) << sample_format_name(format);
  }
  EXPECT_EQ(sample_format_name(SampleFormat::DsdU16), "DsdU16");
  // Names match by exact case: "F32" parses, "f32" does not.
  EXPECT_EQ(parse_sample_format("f32"), std::nullopt);
  EXPECT_EQ(parse_sample_format(""), std::nullopt);
}

TEST(HostClock, TicksAreMonotonicNanoseconds) {
  const auto a = host_time_now();
  const auto b = host_time_now();
  // Equality is allowed because two reads in a row may land on the same tick.
  EXPECT_LE(a, b);
  EXPECT_EQ(host_time_to_nanos(b), b);
  EXPECT_EQ(nanos_to_host_time(b), b);
}

}  // namespace
}  // namespace tesk::platform
