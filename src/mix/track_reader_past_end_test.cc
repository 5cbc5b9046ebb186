// The track reader long past the end of a track, where the mixdown reads the shorter of the two
// tracks: at any header rate the values keep the interpolation rule and then stay 0, and reading
// them costs the same small amount per value however many samples a step skips.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "mix/mix_test_support.h"
#include "mix/track_reader.h"
#include "testing/temp_dir.h"

namespace tesk::mix {
namespace {

TEST(TrackReaderPastTheEnd, FollowsTheRuleThenStaysSilentAtAnyRate) {
  tesk::testing::TempDir dir;
  const std::filesystem::path p = dir.path() / "t.wav";
  const std::vector<std::int16_t> samples = {1000, -2000, 3000, -4000, 5000};

  // A header rate of 2^32 - 1 skips about 89,000 samples per value: ten minutes of output past
  // the end would take hours if every skipped sample cost a step.
  const std::uint32_t rates[] = {48001, 96000, 1000000, 0xFFFFFFFF};
  constexpr std::size_t kRuled = 16;                         // values checked against the rule
  constexpr std::size_t kSilent = std::size_t{48000} * 600;  // ten minutes past the end
  for (const std::uint32_t rate : rates) {
    SCOPED_TRACE(::testing::Message() << "rate " << rate);
    testing::write_track(p, rate, samples);
    auto r = open_track(p);
    ASSERT_TRUE(r.ok());

    std::size_t read = 2;
    float prev = sample_value(samples[0]);
    float next = sample_value(samples[1]);
    double position = 0.0;
    const double step = static_cast<double>(rate) / 48000.0;
    for (std::size_t k = 0; k < kRuled; ++k) {
      while (position >= 1.0) {
        prev = next;
        next = read < samples.size() ? sample_value(samples[read++]) : 0.0f;
        position -= 1.0;
      }
      const float want = prev + (next - prev) * static_cast<float>(position);
      position += step;
      ASSERT_EQ(r->next_value(), want) << "output " << k;
    }

    std::vector<float> rest(kSilent);
    r->fill(rest.data(), rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], 0.0f) << "output " << kRuled + i;
    EXPECT_FALSE(r->error().has_value());
  }
}

}  // namespace
}  // namespace tesk::mix
