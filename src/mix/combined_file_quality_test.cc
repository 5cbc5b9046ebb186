// The combined file of a synthetic speech call, made as a recording makes it, decoded and
// compared with the mix: it must be as close to the mix as a conversion of the finished mix
// with ffmpeg's default coder, and the fast coder of the stop's fallback within the same bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mix/live_mix.h"
#include "mix/mix_quality.h"
#include "mix/mixdown.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "wav/wav_writer.h"

namespace tesk::mix {
namespace {

namespace fs = std::filesystem;
using tesk::testing::TempDir;

// Bounds for two minutes of two-voice speech at 64 kbit/s. ffmpeg 5.1's default coder gives
// about 21.7 dB and 3.4 dB on it, the fast coder 24.2 dB and 3.9 dB.
constexpr double kMinSnrDb = 18.0;
constexpr double kMaxLsdDb = 4.5;

MixQuality quality_of(const fs::path& file, const std::vector<std::int16_t>& mix, const fs::path& scratch) {
  auto decoded = decode_audio(file, scratch);
  EXPECT_TRUE(decoded.ok()) << decoded.error().chain();
  if (!decoded) return {};
  EXPECT_GE(decoded->size() + 2048, mix.size()) << file << " is shorter than the mix";
  return compare_to_mix(mix, *decoded);
}

TEST(CombinedFileQuality, SpeechCallDecodesCloseToTheMix) {
  for (const char* tool : {"/usr/bin/espeak-ng", "/usr/bin/sox", "/usr/bin/ffmpeg"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir call;
  TempDir folder;
  const auto made =
      tesk::testing::run_program("/bin/bash", {TESK_SOURCE_DIR "/scripts/speech-call.sh", call.path().string(), "120"},
                                 {"PATH=/usr/bin:/bin"}, std::chrono::minutes(2));
  ASSERT_EQ(made.status, 0) << made.err;
  const auto mic_read = read_raw_samples(call.path() / "mic.raw");
  const auto far_read = read_raw_samples(call.path() / "far.raw");
  ASSERT_TRUE(mic_read.ok() && far_read.ok());
  const std::vector<std::int16_t>& mic = *mic_read;
  const std::vector<std::int16_t>& far = *far_read;
  ASSERT_EQ(mic.size(), 120u * 48000);
  ASSERT_EQ(far.size(), mic.size());

  // Recorded: 20 ms pieces, a checkpoint every 5 s of audio, with the product's follow-up.
  {
    auto mic_writer = wav::WavWriter::create(folder.path() / "mic.wav", 48000);
    auto system_writer = wav::WavWriter::create(folder.path() / "system.wav", 48000);
    ASSERT_TRUE(mic_writer.ok() && system_writer.ok());
    LiveMix live(folder.path(), "mic.wav", "system.wav");
    for (std::size_t at = 0; at < mic.size(); at += 960) {
      ASSERT_TRUE(mic_writer->push_encoded({mic.data() + at, 960}).ok());
      ASSERT_TRUE(system_writer->push_encoded({far.data() + at, 960}).ok());
      if ((at + 960) % (5 * 48000) == 0) {
        ASSERT_TRUE(mic_writer->checkpoint().ok());
        ASSERT_TRUE(system_writer->checkpoint().ok());
      }
    }
    // A recording is followed as it goes; this one was written at once, so the follow-up is
    // given the time the call would have taken to catch up (the speech never needs scaling:
    // it peaks at 0.86).
    ASSERT_TRUE(
        tesk::testing::wait_until([&] { return live.sent() + 5 * 48000 >= mic.size(); }, std::chrono::minutes(2)));
    ASSERT_TRUE(std::move(*mic_writer).finalize().ok());
    ASSERT_TRUE(std::move(*system_writer).finalize().ok());
    auto name = live.finish();
    ASSERT_TRUE(name.ok()) << name.error().chain();
    EXPECT_FALSE(live.fell_back());
  }
  fs::rename(folder.path() / "mixed.m4a", call.path() / "recorded.m4a");

  // The mix itself, and the finished mix converted with the default coder.
  const fs::path reference_wav = call.path() / "reference.wav";
  ASSERT_TRUE(mix_to_wav(folder.path() / "mic.wav", folder.path() / "system.wav", reference_wav,
                         platform::uptime_now() + std::chrono::minutes(5))
                  .ok());
  auto mix = read_wav_samples(reference_wav);
  ASSERT_TRUE(mix.ok()) << mix.error().chain();
  const auto converted =
      tesk::testing::run_program("/usr/bin/ffmpeg",
                                 {"-nostdin", "-y", "-loglevel", "error", "-i", reference_wav.string(), "-c:a", "aac",
                                  "-b:a", "64k", (call.path() / "default.m4a").string()},
                                 {}, std::chrono::minutes(2));
  ASSERT_EQ(converted.status, 0) << converted.err;

  // The stop's fallback: the whole mixdown with the fast coder.
  MixOptions fallback;
  fallback.while_recording = false;
  auto fast = write_mixed(folder.path(), "mic.wav", "system.wav", fallback);
  ASSERT_TRUE(fast.ok()) << fast.error().chain();

  const fs::path scratch = call.path() / "decoded.raw";
  const MixQuality recorded = quality_of(call.path() / "recorded.m4a", *mix, scratch);
  const MixQuality by_default = quality_of(call.path() / "default.m4a", *mix, scratch);
  const MixQuality fast_coder = quality_of(folder.path() / "mixed.m4a", *mix, scratch);
  for (const auto& [name, q] :
       {std::pair{"recorded", recorded}, std::pair{"default coder", by_default}, std::pair{"fast coder", fast_coder}}) {
    SCOPED_TRACE(name);
    EXPECT_GE(q.snr_db, kMinSnrDb);
    EXPECT_LE(q.lsd_db, kMaxLsdDb);
  }
  // The same coder on the same values: the combined file made while recording loses nothing
  // against converting the finished mix.
  EXPECT_NEAR(recorded.snr_db, by_default.snr_db, 0.01);
  EXPECT_NEAR(recorded.lsd_db, by_default.lsd_db, 0.01);
}

}  // namespace
}  // namespace tesk::mix
