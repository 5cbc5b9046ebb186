/*
 * Checks writing, reading and zone handling of date-times against fixed instants. Tests whose
 * result depends on the local zone set one first, so the machine's own setting does not matter;
 * the writing test gives its offsets directly, and the rejected texts fail before a zone is
 * needed.
 */
#include "base/date_time.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tesk {
namespace {

using namespace std::chrono;

// Builds the expected instant by calendar arithmetic, without the parser or the time zone, so a
// mistake in those cannot hide in the expected value.
DateTime::Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(DateTime, WritesRfc3339WithFractionDigitsAndOffset) {
  struct Case {
    int64_t nanos;
    int32_t offset;
    const char* expected;
  };
  // All rows show the same second, 08:05:12 UTC, so the clock time moves with the offset: at
  // -05:30 it reads 02:35:12.
  const Case cases[] = {
      {500'000'000, 3600, "2025-03-07T09:05:12.500+01:00"},
      {0, 3600, "2025-03-07T09:05:12+01:00"},
      {0, 0, "2025-03-07T08:05:12Z"},
      {345'678'000, 3600, "2025-03-07T09:05:12.345678+01:00"},
      {1, 3600, "2025-03-07T09:05:12.000000001+01:00"},
      {123'456'789, -(5 * 3600 + 30 * 60), "2025-03-07T02:35:12.123456789-05:30"},
      {0, 14 * 3600, "2025-03-07T22:05:12+14:00"},
  };
  for (const auto& c : cases) {
    DateTime t = DateTime::at_offset(utc(2025, 3, 7, 8, 5, 12, c.nanos), c.offset);
    EXPECT_EQ(t.to_rfc3339(), c.expected);
  }
}

TEST(DateTime, LocalUsesTheZoneOffset) {
  // In this POSIX form the number counts hours west of UTC, so CET-1 is one hour east, 3600
  // seconds, with no summer time.
  testing::ScopedTimeZone tz("CET-1");
  DateTime t = DateTime::local(utc(2025, 3, 7, 8, 5, 12, 500'000'000));
  EXPECT_EQ(t.offset_sec(), 3600);
  EXPECT_EQ(t.to_rfc3339(), "2025-03-07T09:05:12.500+01:00");
  EXPECT_EQ(t.format("%Y-%m-%d-%H%M"), "2025-03-07-0905");

  testing::ScopedTimeZone utc_zone("UTC0");
  EXPECT_EQ(DateTime::local(utc(2025, 3, 7, 8, 5, 12)).to_rfc3339(), "2025-03-07T08:05:12Z");
}

TEST(DateTime, ParsesAnyOffsetAsTheSameInstantInLocalTime) {
  testing::ScopedTimeZone tz("CET-1");
  struct Case {
    const char* text;
    DateTime::Instant instant;
  };
  // Different spellings of one moment must meet: 03:05:12 at -05:00 is five hours behind UTC and
  // so equals 08:05:12Z.
  const Case cases[] = {
      {"2025-03-07T09:05:12+01:00", utc(2025, 3, 7, 8, 5, 12)},
      {"2025-03-07T08:05:12Z", utc(2025, 3, 7, 8, 5, 12)},
      {"2025-03-07t08:05:12z", utc(2025, 3, 7, 8, 5, 12)},
      {"2025-03-07 03:05:12-05:00", utc(2025, 3, 7, 8, 5, 12)},
      {"2025-03-07T08:05:12.5Z", utc(2025, 3, 7, 8, 5, 12, 500'000'000)},
      {"2025-03-07T08:05:12.123456789123Z", utc(2025, 3, 7, 8, 5, 12, 123'456'789)},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
      {"1700-01-01T00:00:00Z", utc(1700, 1, 1, 0, 0, 0)},
      {"2261-12-31T23:59:59Z", utc(2261, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    auto t = DateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->instant(), c.instant) << c.text;
    EXPECT_EQ(t->offset_sec(), 3600) << c.text;
  }
}

TEST(DateTime, RejectsTextThatIsNotRfc3339) {
  // The full-width digits look like a year but are multi-byte characters, so the byte-wise digit
  // check stops at the first one.
  for (const char* text :
       {"", "2025-03-07", "2025-03-07T09:05:12", "2025-03-07T09:05+01:00", "2025-3-07T09:05:12Z",
        "2025-02-29T09:05:12Z", "2025-13-01T00:00:00Z", "2025-03-07T24:00:00Z", "2025-03-07T09:60:00Z",
        "2025-03-07T09:05:61Z", "2025-03-07T09:05:12.Z", "2025-03-07T09:05:12+0100", "2025-03-07T09:05:12+24:00",
        "2025-03-07T09:05:12Z ", " 2025-03-07T09:05:12Z", "2025-03-07X09:05:12Z", "2025-03-07T09:05:12+01:60",
        "２０２５-03-07T09:05:12Z",
        // Outside the range an instant can hold: refused, never wrapped.
        "1500-06-01T00:00:00Z", "2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(DateTime::parse_rfc3339(text).has_value()) << text;
  }
}

TEST(DateTime, RoundTripsThroughText) {
  testing::ScopedTimeZone tz("IST-5:30");
  // Shown at +05:30 this is already 2031-01-01T05:29:59.999999999, so the new year and all nine
  // fraction digits must survive the trip back.
  const DateTime t = DateTime::local(utc(2030, 12, 31, 23, 59, 59, 999'999'999));
  auto back = DateTime::parse_rfc3339(t.to_rfc3339());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace tesk
