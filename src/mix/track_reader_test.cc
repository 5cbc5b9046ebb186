#include "mix/track_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mix/mix_test_support.h"
#include "testing/temp_dir.h"

namespace tesk::mix {
namespace {

namespace fs = std::filesystem;
using tesk::testing::TempDir;
using tesk::testing::write_file;
using testing::constant;
using testing::write_track;

std::vector<float> values(TrackReader& r, std::size_t n) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(r.next_value());
  return out;
}

// sample_value multiplies in double precision instead of dividing in single precision; the
// two must agree on every 16-bit value.
TEST(SampleValue, EqualsTheSinglePrecisionQuotientForEveryValue) {
  for (std::int32_t v = -32768; v <= 32767; ++v) {
    const float quotient = static_cast<float>(v) / 32767.0f;
    ASSERT_EQ(sample_value(static_cast<std::int16_t>(v)), quotient) << v;
  }
}

TEST(OpenTrack, RefusesWhatCannotBeRead) {
  TempDir dir;
  const fs::path short_file = dir.path() / "short.wav";
  write_file(short_file, std::string(43, 'x'));
  const fs::path no_rate = dir.path() / "no-rate.wav";
  write_track(no_rate, 0, constant(10, 1));

  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {dir.path() / "missing.wav", "No such file or directory (os error 2)"},
      {short_file, "failed to fill whole buffer"},
      {no_rate, "wav has no sample rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = open_track(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The header may be stale (last checkpoint) or saturated: the smaller of declared size and
// file size wins, and an odd trailing byte is not a sample.
TEST(OpenTrack, SampleCountIsTheSmallerOfHeaderAndFile) {
  TempDir dir;
  struct Case {
    const char* what;
    std::size_t stored;
    std::optional<std::uint32_t> declared;
    std::string trailing;
    std::uint64_t samples;
  };
  const Case cases[] = {
      {"exact header", 10, std::nullopt, "", 10},
      {"saturated header", 10, 0xFFFFFFFFu, "", 10},
      {"stale header", 10, 8, "", 4},
      {"odd declared size", 10, 7, "", 3},
      {"odd trailing byte", 10, 0xFFFFFFFFu, "z", 10},
      {"header only", 0, 100, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir.path() / "t.wav";
    write_track(p, 48000, constant(c.stored, 100), c.declared, c.trailing);
    auto r = open_track(p);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->samples_at_open(), c.samples);
    EXPECT_EQ(r->rate(), 48000u);
  }
}

// At 48 kHz the output is the track itself, across read-buffer boundaries, followed by
// silence; -32768 reads slightly below -1.
TEST(TrackReader, At48kHzValuesAreTheSamples) {
  TempDir dir;
  std::vector<std::int16_t> samples = {32767, -32768, 16384, 1, 0, -1};
  // Well past one 64 KiB buffer, with a pattern that shows a lost or repeated byte.
  for (std::int32_t i = 0; i < 100000; ++i) samples.push_back(static_cast<std::int16_t>((i * 7919) % 65536 - 32768));
  const fs::path p = dir.path() / "t.wav";
  write_track(p, 48000, samples);

  auto r = open_track(p);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->output_length(), samples.size());
  EXPECT_LT(sample_value(-32768), -1.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(r->next_value(), sample_value(samples[i])) << "sample " << i;
  }
  EXPECT_EQ(values(*r, 3), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(r->error().has_value());
}

TEST(TrackReader, OtherRatesAreInterpolatedLinearly) {
  TempDir dir;
  const fs::path p = dir.path() / "t.wav";
  const float a = sample_value(1000);
  const float b = sample_value(3000);
  const float c = sample_value(-1000);

  // 24 kHz: every output value falls on a sample or halfway between two; after the last sample
  // the track ramps to silence.
  write_track(p, 24000, {1000, 3000, -1000});
  auto half = open_track(p);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->output_length(), 6u);
  const std::vector<float> got = values(*half, 8);
  const float want[] = {a, (a + b) / 2, b, (b + c) / 2, c, c / 2, 0.0f, 0.0f};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << "value " << i;

  // 96 kHz: every other sample.
  write_track(p, 96000, {1000, 7, 3000, 7, -1000});
  auto twice = open_track(p);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->output_length(), 2u);
  EXPECT_EQ(values(*twice, 4), (std::vector<float>{a, b, c, 0.0f}));

  // 44.1 kHz: 441 samples span 480 output values.
  write_track(p, 44100, constant(441, 1000));
  auto cd = open_track(p);
  ASSERT_TRUE(cd.ok());
  EXPECT_EQ(cd->output_length(), 480u);
}

// The reader takes shortcuts (no position arithmetic at 48 kHz, integer positions between 24
// and 48 kHz). Whatever the rate and however the output is requested, the values must be
// exactly those of the plain rule: prev + (next - prev) * position in single precision, with a
// double position advanced by rate / 48000 and moved on one sample whenever it reaches 1.
TEST(TrackReader, MatchesThePlainInterpolationRuleAtEveryRate) {
  TempDir dir;
  const fs::path p = dir.path() / "t.wav";
  std::vector<std::int16_t> samples(70000);
  std::uint32_t x = 1;
  for (auto& v : samples) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>(x >> 16);
  }

  const std::uint32_t rates[] = {8000,  11025, 22050, 23999, 24000, 24001, 32000, 40000,
                                 44100, 46000, 47000, 47999, 48000, 48001, 96000};
  const std::size_t chunks[] = {1, 7, 4000};
  for (std::uint32_t rate : rates) {
    write_track(p, rate, samples);
    for (std::size_t chunk : chunks) {
      SCOPED_TRACE(::testing::Message() << "rate " << rate << ", chunk " << chunk);
      auto r = open_track(p);
      ASSERT_TRUE(r.ok());
      // The rule, written out plainly.
      std::size_t read = 2;
      float prev = sample_value(samples[0]);
      float next = sample_value(samples[1]);
      double position = 0.0;
      const double step = static_cast<double>(rate) / 48000.0;

      const std::size_t total = r->output_length() + 100;
      std::vector<float> got(chunk);
      for (std::size_t k = 0; k < total;) {
        const std::size_t n = std::min(chunk, total - k);
        r->fill(got.data(), n);
        for (std::size_t i = 0; i < n; ++i, ++k) {
          while (position >= 1.0) {
            prev = next;
            next = read < samples.size() ? sample_value(samples[read++]) : 0.0f;
            position -= 1.0;
          }
          const float want = prev + (next - prev) * static_cast<float>(position);
          position += step;
          ASSERT_EQ(got[i], want) << "output " << k;
        }
      }
      EXPECT_EQ(r->remaining(), 0u);
    }
  }
}

TEST(TrackReader, FileShrinkingWhileReadingIsAnError) {
  TempDir dir;
  const fs::path p = dir.path() / "t.wav";
  write_track(p, 48000, constant(100000, 5000));
  auto r = open_track(p);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(::truncate(p.c_str(), 44 + 2000), 0);

  float last = 1.0f;
  for (int i = 0; i < 100000; ++i) last = r->next_value();
  ASSERT_TRUE(r->error().has_value());
  EXPECT_EQ(r->error()->message(), "failed to fill whole buffer");
  EXPECT_EQ(r->remaining(), 0u);
  EXPECT_EQ(last, 0.0f);
}

// A track read while it is still being written gives, for every value it is allowed to give
// (safe_output_length), exactly what the finished track gives, at every rate a microphone or
// an output may have: the plain loop (below 24 kHz, above 48 kHz) and each fast path.
TEST(GrowingTrack, GivesTheFinishedTracksValues) {
  TempDir dir;
  for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const fs::path path = dir.path() / ("t" + std::to_string(rate) + ".wav");
    std::vector<std::int16_t> samples(rate * 2 + 17);
    std::uint32_t x = rate;
    for (auto& v : samples) {
      x = x * 1103515245u + 12345u;
      v = static_cast<std::int16_t>(x >> 16);
    }
    auto finished_reader = [&] {
      write_track(path, rate, samples);
      auto r = open_track(path);
      EXPECT_TRUE(r.ok());
      return std::move(*r);
    };
    TrackReader finished = finished_reader();
    const std::vector<float> expected = values(finished, finished.output_length());

    // The same file grows in uneven steps; its header says nothing yet.
    std::size_t have = 20;
    write_track(path, rate, {samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(have)}, 0);
    auto growing = open_growing_track(path);
    ASSERT_TRUE(growing.ok()) << growing.error().chain();
    std::vector<float> got;
    std::size_t step = 7;
    while (have < samples.size()) {
      have = std::min(samples.size(), have + step);
      step = step * 3 % 9973 + 1;
      write_track(path, rate, {samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(have)}, 0);
      growing->grow(have);
      const std::uint64_t safe = growing->safe_output_length(have);
      ASSERT_GE(safe, got.size());
      std::vector<float> more(safe - got.size());
      growing->fill(more.data(), more.size());
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(growing->error().has_value());
    ASSERT_LE(got.size(), expected.size());
    EXPECT_GT(got.size() + 20 * 48000 / rate, expected.size()) << "too little was safe to read";
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "value " << i;
  }
}

}  // namespace
}  // namespace tesk::mix
