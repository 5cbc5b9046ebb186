#include "recorder/alignment.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "testing/temp_dir.h"
#include "testing/wav_file.h"
#include "wav/wav_format.h"

namespace tesk::recorder {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint64_t kStart = 1'000'000'000'000ULL;  // an arbitrary host time
constexpr std::uint64_t kMs = 1'000'000ULL;

TEST(Resampler, RatioOnePassesSamplesThroughUntouched) {
  auto r = Resampler::for_rates(48000, 48000);
  std::vector<float> out;
  r.process(std::vector<float>{0.1F, -0.2F, 0.3F}, out);
  EXPECT_EQ(out, (std::vector<float>{0.1F, -0.2F, 0.3F}));
  EXPECT_FALSE(r.primed);
  EXPECT_EQ(r.position, 0.0);
}

TEST(Resampler, UpsamplingFortyFourOneToFortyEight) {
  auto r = Resampler::for_rates(44100, 48000);
  std::vector<float> out;
  r.process(std::vector<float>{0.5F}, out);
  EXPECT_TRUE(out.empty());  // the first input sample only primes
  std::size_t total = 0;
  for (int i = 1; i <= 44100; ++i) {
    const std::size_t before = out.size();
    const float x = static_cast<float>(i % 7) / 7.0F;
    r.process(std::span<const float>(&x, 1), out);
    const std::size_t made = out.size() - before;
    ASSERT_TRUE(made == 1 || made == 2) << i;
    total += made;
  }
  EXPECT_NEAR(static_cast<double>(total) / 44100.0, 48000.0 / 44100.0, 1e-3);
  // The first output is the primed sample itself; the second lies 44100/48000 of the way on.
  EXPECT_FLOAT_EQ(out[0], 0.5F);
  EXPECT_FLOAT_EQ(out[1], 0.5F + (1.0F / 7.0F - 0.5F) * static_cast<float>(44100.0 / 48000.0));
}

TEST(ExpectedIndex, RoundsUpInMagnitudeAndSaturates) {
  struct Case {
    std::uint64_t chunk;
    std::uint32_t rate;
    bool negative;
    std::uint64_t magnitude;
  };
  const Case cases[] = {
      {kStart, 48000, false, 0},
      {kStart + 1, 48000, false, 1},
      {kStart + 10 * kMs, 48000, false, 480},
      {kStart + 9 * kMs, 48000, false, 432},
      {kStart - 1 * kMs, 48000, true, 48},
      {kStart - 1, 44100, true, 1},
      {std::numeric_limits<std::uint64_t>::max(), 4294967295U, false, std::numeric_limits<std::uint64_t>::max()},
      {0, 48000, true, kStart / 1'000'000'000ULL * 48000},
  };
  for (const auto& c : cases) {
    const auto index = expected_index(kStart, c.chunk, c.rate);
    EXPECT_EQ(index.negative, c.negative) << c.chunk;
    EXPECT_EQ(index.magnitude, c.magnitude) << c.chunk;
  }
}

// Everything a track buffer holds, taken out as the disk writer would.
std::vector<std::int16_t> take_all(TrackBuffer& track) {
  std::vector<std::int16_t> out;
  EXPECT_TRUE(track.drain([&](std::span<const std::int16_t> s) -> Status {
    out.insert(out.end(), s.begin(), s.end());
    return {};
  }));
  return out;
}

// A 48 kHz track with room for ten seconds, with helpers to place chunks and read the result.
class AlignedTrack : public ::testing::Test {
 protected:
  TrackBuffer track{48000, 480000};

  void write(std::int64_t offset_ns, std::vector<float> samples) {
    write_aligned(track, kStart, kStart + static_cast<std::uint64_t>(offset_ns), samples);
  }
  std::vector<std::int16_t> contents() { return take_all(track); }
};

TEST_F(AlignedTrack, GapBeforeAChunkIsFilledWithSilence) {
  write(10 * kMs, {0.5F, 0.5F});
  const auto samples = contents();
  ASSERT_EQ(samples.size(), 482U);
  EXPECT_EQ(samples[479], 0);
  EXPECT_EQ(samples[480], 16383);  // 0.5 × 32767, truncated
}

TEST_F(AlignedTrack, OverlapWithTheFileIsDropped) {
  write(0, std::vector<float>(480, 0.25F));
  write(9 * kMs, std::vector<float>(100, 0.5F));  // index 432: its first 48 samples are old time
  EXPECT_EQ(track.written_samples(), 480U + 52U);
  write(1 * kMs, std::vector<float>(100, 0.75F));  // wholly before the end: nothing
  EXPECT_EQ(track.written_samples(), 532U);
  const auto samples = contents();
  EXPECT_EQ(samples[479], 8191);     // 0.25 × 32767, truncated
  EXPECT_EQ(samples[480], 16383);    // 0.5 × 32767, truncated
  EXPECT_EQ(track.take_lost(), 0U);  // skipped overlap is not lost audio
}

TEST_F(AlignedTrack, ChunksAroundTheStart) {
  write(-1 * static_cast<std::int64_t>(kMs), std::vector<float>(100, 0.5F));  // loses its first 48 samples
  EXPECT_EQ(track.written_samples(), 52U);
  write(52 * 1'000'000'000LL / 48000, {0.1F});  // exactly at the end: appended whole
  EXPECT_EQ(track.written_samples(), 53U);
}

TEST_F(AlignedTrack, ExactStartAppendsWholeAndOneNanosecondLaterPadsOne) {
  write(0, {0.5F});
  EXPECT_EQ(track.written_samples(), 1U);
  TrackBuffer other(48000, 16);
  write_aligned(other, kStart, kStart + 1, std::vector<float>{0.5F});
  EXPECT_EQ(other.written_samples(), 2U);
}

TEST_F(AlignedTrack, EmptyChunkAfterTheEndPads) {
  write(0, {0.5F});
  write(100 * kMs, {});
  EXPECT_EQ(track.written_samples(), 4800U);
}

// A track buffer the disk has not emptied: audio that finds no room is left out and counted,
// and the next chunk that fits pads the lost time with silence, so what follows keeps its place.
TEST(FullTrackBuffer, LostAudioBecomesSilenceInItsPlace) {
  TrackBuffer track(1000, 10);  // 1 kHz, room for 10 samples: 1 ms per sample
  const auto at_ms = [](std::uint64_t ms) { return kStart + ms * kMs; };
  const std::vector<float> four(4, 0.5F);
  write_aligned(track, kStart, at_ms(0), four);
  write_aligned(track, kStart, at_ms(4), four);
  write_aligned(track, kStart, at_ms(8), four);  // room for 2 of 4
  EXPECT_EQ(track.written_samples(), 10U);
  EXPECT_EQ(track.take_lost(), 2U);
  write_aligned(track, kStart, at_ms(12), four);  // no room: the gap's silence does not count
  EXPECT_EQ(track.take_lost(), 4U);
  EXPECT_EQ(track.take_lost(), 0U);

  // The disk takes everything; the next chunk pads 10..16 with silence and lands at 16.
  EXPECT_EQ(take_all(track).size(), 10U);
  write_aligned(track, kStart, at_ms(16), four);
  EXPECT_EQ(track.written_samples(), 20U);
  EXPECT_EQ(track.take_lost(), 0U);
  const auto samples = take_all(track);
  const std::vector<std::int16_t> expected = {0, 0, 0, 0, 0, 0, 16383, 16383, 16383, 16383};
  EXPECT_EQ(samples, expected);
}

// Room for silence but not for all of it: the audio after it waits for the rest of the gap.
TEST(FullTrackBuffer, PartlyPlacedSilenceKeepsTheAudioBehindIt) {
  TrackBuffer track(1000, 8);
  write_aligned(track, kStart, kStart + 10 * kMs, std::vector<float>(3, 0.5F));
  EXPECT_EQ(track.written_samples(), 8U);  // eight of the ten silent samples
  EXPECT_EQ(track.take_lost(), 3U);
  EXPECT_EQ(take_all(track), std::vector<std::int16_t>(8, 0));
}

// The ring wraps: samples taken out in two spans keep their order.
TEST(FullTrackBuffer, WrapsAroundInOrder) {
  TrackBuffer track(1000, 5);
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> expected;
  for (int round = 0; round < 4; ++round) {
    const std::vector<float> three = {0.1F * static_cast<float>(round), 0.2F, 0.3F};
    track.append(0, three);
    for (const float v : three) expected.push_back(wav::encode_sample(v));
    const auto taken = take_all(track);
    all.insert(all.end(), taken.begin(), taken.end());
  }
  EXPECT_EQ(all, expected);
  EXPECT_EQ(track.take_lost(), 0U);
}

// A track that ends (the recording stopped, the last audio still arriving): nothing is placed at
// or after its end, and what is left out there is not lost audio. One chunk of four samples on a
// 1 kHz track ending at sample 10, after a first chunk at 0..4.
TEST(EndedTrack, PlacesNothingFromItsEndOnAndLosesNothingThere) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::uint64_t at_ms;
    std::uint64_t written;  // expected
    std::uint64_t lost;     // expected
  };
  const std::vector<Case> cases = {
      {"wholly before the end", 100, 4, 8, 0},
      {"across the end: its head only", 100, 8, 10, 0},
      {"after a gap across the end: silence up to it", 100, 12, 10, 0},
      {"at the end: nothing", 100, 10, 10, 0},
      {"a full ring still loses what lies before the end", 6, 8, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackBuffer track(1000, c.capacity);
    const std::vector<float> four(4, 0.5F);
    write_aligned(track, kStart, kStart, four);
    track.set_end(10);
    write_aligned(track, kStart, kStart + c.at_ms * kMs, four);
    EXPECT_EQ(track.written_samples(), c.written);
    EXPECT_EQ(track.take_lost(), c.lost);
  }
}

TEST(TrackBufferCapacity, SizedInTime) {
  EXPECT_EQ(TrackBuffer::capacity_for(48000, milliseconds(60000)), 2'880'000U);
  EXPECT_EQ(TrackBuffer::capacity_for(44100, milliseconds(500)), 22050U);
  EXPECT_EQ(TrackBuffer::capacity_for(48000, milliseconds(0)), 1U);
  EXPECT_EQ(TrackBuffer::capacity_for(0, milliseconds(1000)), 1U);
}

TEST(EndAlignment, PadsBothTracksToTheLongestTime) {
  // 10.0 s of mic audio, 9.5 s of system audio, 10.2 s elapsed.
  const auto targets = aligned_target_samples(480000, 48000, 418950, 44100, milliseconds(10200));
  EXPECT_EQ(targets.mic, 489600U);
  EXPECT_EQ(targets.system, 449820U);
  EXPECT_EQ(duration_sec(targets, 48000, 44100), 10U);

  // A track longer than the elapsed time sets the end. Its length is rounded up to whole
  // nanoseconds and that time up to whole samples again, so it may gain one sample.
  const auto longer = aligned_target_samples(48001, 48000, 0, 44100, milliseconds(500));
  EXPECT_EQ(longer.mic, 48002U);
  EXPECT_EQ(longer.system, 44101U);  // ceil(1.0000208 s * 44100)
  EXPECT_EQ(duration_sec(longer, 48000, 44100), 1U);

  // A zero rate (never reported by a capture) pads nothing on that track.
  const auto zero = aligned_target_samples(100, 0, 0, 48000, milliseconds(1000));
  EXPECT_EQ(zero.mic, 100U);
  EXPECT_EQ(zero.system, 48000U);
  EXPECT_EQ(duration_sec(zero, 0, 48000), 1U);

  const auto huge =
      aligned_target_samples(std::numeric_limits<std::uint64_t>::max(), 1, 0, 4294967295U, nanoseconds(0));
  EXPECT_EQ(huge.system, std::numeric_limits<std::uint64_t>::max());
}

TEST(EndAlignment, PaddingNeverShortens) {
  testing::TempDir dir;
  auto writer = wav::WavWriter::create(dir.path() / "track.wav", 48000);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer->push_sample(0.5F));
  ASSERT_TRUE(pad_to_samples(*writer, 50));
  EXPECT_EQ(writer->written_samples(), 100U);
  ASSERT_TRUE(pad_to_samples(*writer, 150));
  EXPECT_EQ(writer->written_samples(), 150U);
}

// A system capture stand-in: chunks queued by the test.
struct QueuedChunks {
  std::deque<audio::Chunk> chunks;
  std::optional<audio::Chunk> pop_chunk() {
    if (chunks.empty()) return std::nullopt;
    auto c = std::move(chunks.front());
    chunks.pop_front();
    return c;
  }
};

TEST_F(AlignedTrack, SystemRateChangeResetsTheResampler) {
  QueuedChunks source;
  source.chunks.push_back({{0.1F, 0.2F, 0.3F}, kStart, 48000});
  source.chunks.push_back({{0.4F, 0.4F, 0.4F, 0.4F}, kStart + 1 * kMs, 44100});
  std::uint32_t current = 48000;
  Resampler resampler;
  float peak = 0;
  drain_system_chunks(source, track, peak, current, resampler, kStart);
  EXPECT_EQ(current, 44100U);
  EXPECT_DOUBLE_EQ(resampler.ratio, 44100.0 / 48000.0);
  EXPECT_TRUE(resampler.primed);
  EXPECT_FLOAT_EQ(peak, 0.4F);
  // 3 samples, zeros up to index 48, then the 44.1 kHz chunk minus its priming sample: 3 inputs
  // at ratio 0.91875 give 4 outputs.
  EXPECT_EQ(track.written_samples(), 48U + 4U);
}

TEST(Peak, IgnoresNaN) {
  float peak = 0.2F;
  const float samples[] = {std::numeric_limits<float>::quiet_NaN(), -0.5F, 0.3F};
  raise_peak(peak, samples);
  EXPECT_FLOAT_EQ(peak, 0.5F);
}

}  // namespace
}  // namespace tesk::recorder
