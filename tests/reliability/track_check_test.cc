// The track checks must reject what a broken recording would hold, or the crash and load
// harnesses that rely on them prove nothing.

#include "tests/reliability/track_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tesk::reliability {
namespace {

// At this rate check_tone's window is 960 samples, so one second of sound gives 50 windows.
constexpr std::uint32_t kRate = 48000;

// Uses the same 32767 scale as fit_sine, so an amplitude of 0.3 is fitted as 0.3. The default
// phase keeps the first sample away from zero; at phase 0 it would be counted as leading silence.
std::vector<std::int16_t> sine(std::size_t n, double freq, double amplitude, double phase = 0.7) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(std::lround(
        32767.0 * amplitude * std::sin(phase + 2 * std::numbers::pi * freq * static_cast<double>(i) / kRate)));
  }
  return out;
}

std::vector<std::int16_t> joined(std::vector<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CheckTone, JudgesEachStretchOfSound) {
  const std::vector<std::int16_t> zeros_100(100, 0), zeros_480(480, 0);
  const auto tone = sine(kRate, 440, 0.3);
  std::vector<std::int16_t> repeated = sine(kRate, 440, 0.3);
  // A chunk written twice: the same 7 ms again, a phase step in the middle of a window.
  repeated.insert(repeated.begin() + 10'500, repeated.begin() + 10'164, repeated.begin() + 10'500);
  std::vector<std::int16_t> garbage = sine(kRate, 440, 0.3);
  // The remainder lies in 0 to 19999; subtracting 10000 wraps in unsigned arithmetic and the
  // narrowing cast brings the result back to -10000 to 9999. At i = 20000 it is -10000.
  for (std::size_t i = 20'000; i < 21'000; ++i) garbage[i] = static_cast<std::int16_t>(i * 7919 % 20000 - 10000);

  struct Case {
    const char* what;
    std::vector<std::int16_t> samples;
    bool good;
    std::size_t leading, inner, trailing;
  };
  // The silence case splits into sounds at [100, 48100) and [48580, 53380), each cut into its own
  // windows, so the new phase of the second does no harm. The amplitude 0.25 misses 0.3 by 0.05,
  // where 0.015 is allowed.
  const std::vector<Case> cases = {
      {"the tone at another phase", sine(kRate, 440, 0.3, 2.9), true, 0, 0, 0},
      {"silence around and inside the tone", joined({zeros_100, tone, zeros_480, sine(4800, 440, 0.3, 1.0), zeros_100}),
       true, 100, 480, 100},
      {"another frequency", sine(kRate, 220, 0.3), false, 0, 0, 0},
      {"a lower amplitude", sine(kRate, 440, 0.25), false, 0, 0, 0},
      {"a repeated chunk", repeated, false, 0, 0, 0},
      {"bytes that are not the tone", garbage, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToneReport r = check_tone(c.samples, kRate, 440, 0.3);
    // A report with no judged windows has no bad ones either, so the next check alone could pass
    // without testing anything.
    EXPECT_GT(r.windows, 40U);
    EXPECT_EQ(r.bad_windows == 0, c.good) << r.first_bad;
    EXPECT_EQ(r.leading_silence, c.leading);
    EXPECT_EQ(r.inner_silence, c.inner);
    EXPECT_EQ(r.trailing_silence, c.trailing);
  }
}

TEST(CheckTone, AllSilenceIsNoSound) {
  const std::vector<std::int16_t> zeros(1000, 0);
  const ToneReport r = check_tone(zeros, kRate, 440, 0.3);
  EXPECT_EQ(r.windows, 0U);
  // The run also reaches the end of the track, but with no sound before it all 1000 zeros count as
  // leading.
  EXPECT_EQ(r.leading_silence, 1000U);
}

std::string header(std::uint32_t riff, std::uint32_t rate, std::uint32_t byte_rate, std::uint32_t data) {
  std::string h(44, '\0');
  // Writes the low byte first, the order in which u32_at and u16_at read it back.
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
  };
  h.replace(0, 4, "RIFF");
  h.replace(8, 8, "WAVEfmt ");
  h.replace(36, 4, "data");
  put(4, riff, 4);
  put(16, 16, 4);
  put(20, 1, 2);  // PCM
  put(22, 1, 2);  // mono
  put(24, rate, 4);
  put(28, byte_rate, 4);
  put(32, 2, 2);   // bytes per frame
  put(34, 16, 2);  // bits per sample
  put(40, data, 4);
  return h;
}

TEST(ReadTrack, HeaderMustDescribeNoMoreThanTheFileHolds) {
  struct Case {
    const char* what;
    std::string bytes;
    bool good;
  };
  const std::string four_samples(8, '\x01');
  // The bad sizes are chosen to break one rule at a time. With 16 bytes described and 8 present,
  // the RIFF size of 52 still agrees; with one data byte, 37 agrees and the byte is present, so
  // only the odd size is left to reject.
  const std::vector<Case> cases = {
      {"a header alone", header(36, 48000, 96000, 0), true},
      {"samples past the described size", header(36 + 4, 48000, 96000, 4) + four_samples, true},
      {"more described than present", header(36 + 16, 48000, 96000, 16) + four_samples, false},
      {"an empty file", "", false},
      {"a cut header", header(36, 48000, 96000, 0).substr(0, 30), false},
      {"RIFF size out of step", header(100, 48000, 96000, 0), false},
      {"wrong byte rate", header(36, 48000, 48000, 0), false},
      {"odd data size", header(37, 48000, 96000, 1) + four_samples, false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(dir.path() / "t.wav", c.bytes);
    const TrackRead r = read_track(dir.path() / "t.wav");
    EXPECT_EQ(r.error.empty(), c.good) << r.error;
  }
  // A file that cannot be opened must also give an error, not an empty track that passes.
  EXPECT_FALSE(read_track(dir.path() / "missing.wav").error.empty());
}

}  // namespace
}  // namespace tesk::reliability
