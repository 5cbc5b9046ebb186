#include "mix/live_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "mix/mixdown.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "wav/wav_format.h"
#include "wav/wav_writer.h"

namespace tesk::mix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tesk::testing::read_file;
using tesk::testing::TempDir;
using tesk::testing::wait_until;
using tesk::testing::write_file;

// Speech-like test signal: a tone whose loudness follows `level(i)`, plus a little noise, so
// that neither track is periodic over a block.
std::vector<std::int16_t> signal(std::size_t n, std::uint32_t rate, double hz, double (*level)(double seconds)) {
  std::vector<std::int16_t> out(n);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / rate;
    const double v =
        level(t) * std::sin(2 * 3.14159265358979 * hz * t) + (static_cast<double>(noise >> 16) - 32768.0) / 3.3e6;
    out[i] = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767.0);
  }
  return out;
}
double quiet(double) { return 0.3; }
double loud_after_one_second(double t) { return t < 1.0 ? 0.3 : 0.8; }
double louder_and_louder(double t) { return 0.45 + 0.1 * t; }

// A folder with two tracks written as a recording writes them: appended in pieces, each piece
// made visible with a checkpoint, while a LiveMix follows. Its converters keep the raw 16-bit
// mix, so the combined file can be compared with the mixdown's own "mixed.wav" byte for byte.
class LiveMixTest : public ::testing::Test {
 protected:
  fs::path folder() const { return folder_.path(); }
  fs::path part() const { return folder() / "mixed.m4a.part"; }
  fs::path m4a() const { return folder() / "mixed.m4a"; }
  fs::path scratch() const { return bin_.path(); }

  fs::path script(const std::string& body) {
    const fs::path path = bin_.path() / ("converter" + std::to_string(scripts_++));
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Stream converter: the raw mix from standard input into the file; batch converter: the
  // samples of "mixed.wav" without its header.
  MixOptions raw_options(const std::string& stream_body = R"(exec cat > "$1")") {
    MixOptions options;
    const fs::path stream = script(stream_body);
    const fs::path batch = script(R"(tail -c +45 "$1" > "$2")");
    options.stream_converter = [stream](const fs::path& out) { return ConverterCommand{stream, {out.string()}}; };
    options.converter = [batch](const fs::path& wav, const fs::path& out) {
      return ConverterCommand{batch, {wav.string(), out.string()}};
    };
    options.follow_interval = milliseconds(5);
    return options;
  }

  // What the mixdown at stop makes of the finished tracks: the samples of its "mixed.wav".
  std::string expected_mix() {
    const fs::path wav = bin_.path() / "expected.wav";
    const Status s =
        mix_to_wav(folder() / "mic.wav", folder() / "system.wav", wav, platform::uptime_now() + std::chrono::hours(1));
    EXPECT_TRUE(s.ok()) << s.error().chain();
    return read_file(wav).substr(wav::kHeaderSize);
  }

  // Appends `samples` to `writer` in pieces of `piece`, each one checkpointed; after the
  // first `follow_from` samples each piece waits until the follow-up has sent something, so
  // that the mix really is built while the track grows.
  void write_in_pieces(wav::WavWriter& mic, const std::vector<std::int16_t>& mic_samples, wav::WavWriter& system,
                       const std::vector<std::int16_t>& system_samples, std::size_t pieces) {
    const auto piece_of = [pieces](const std::vector<std::int16_t>& all, std::size_t k) {
      const std::size_t from = all.size() * k / pieces;
      const std::size_t to = all.size() * (k + 1) / pieces;
      return std::span<const std::int16_t>(all.data() + from, to - from);
    };
    for (std::size_t k = 0; k < pieces; ++k) {
      ASSERT_TRUE(mic.push_encoded(piece_of(mic_samples, k)).ok());
      ASSERT_TRUE(system.push_encoded(piece_of(system_samples, k)).ok());
      ASSERT_TRUE(mic.checkpoint().ok());
      ASSERT_TRUE(system.checkpoint().ok());
    }
  }

 private:
  TempDir folder_;
  TempDir bin_;
  int scripts_ = 0;
};

struct Case {
  const char* name;
  std::uint32_t mic_rate;
  std::uint32_t system_rate;
  std::size_t mic_samples;
  std::size_t system_samples;
  double (*mic_level)(double);
  double (*system_level)(double);
  std::size_t pieces;
  int max_restarts;
  const char* stream_body;  // the converter used while recording
  // What happens before the second half of the tracks is written.
  enum class Wait { nothing, sent, restarted, converter_ran } wait;
  bool expect_fallback;
};
using Wait = Case::Wait;

// The combined file made while recording holds exactly the mix the stop would have made, in
// every way the follow-up can go.
TEST_F(LiveMixTest, MakesTheMixOfTheFinishedTracks) {
  // clang-format off
  const Case cases[] = {
      {"same rate, microphone longer", 48000, 48000, 144000, 96000, quiet, quiet, 12, 4, R"(exec cat > "$1")", Wait::sent, false},
      {"system at 44.1 kHz, uneven pieces", 48000, 44100, 100003, 91877, quiet, quiet, 7, 4, R"(exec cat > "$1")", Wait::sent, false},
      {"a peak that keeps rising runs out of restarts", 48000, 48000, 192000, 192000, louder_and_louder, louder_and_louder, 16, 1, R"(exec cat > "$1")", Wait::restarted, true},
      {"louder at the end, no restart allowed", 48000, 48000, 96000, 96000, quiet, loud_after_one_second, 4, 0, R"(exec cat > "$1")", Wait::nothing, true},
      {"converter fails while recording", 48000, 48000, 48000, 48000, quiet, quiet, 4, 4, "exit 1", Wait::converter_ran, true},
      {"converter falls far behind", 48000, 48000, 2 * 60 * 48000, 2 * 60 * 48000, quiet, quiet, 2, 4, "exec sleep 60", Wait::converter_ran, true},
      {"tracks too short to follow", 48000, 44100, 5, 0, quiet, quiet, 1, 4, R"(exec cat > "$1")", Wait::nothing, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    const auto mic_samples = signal(c.mic_samples, c.mic_rate, 440, c.mic_level);
    const auto system_samples = signal(c.system_samples, c.system_rate, 313, c.system_level);
    auto mic = wav::WavWriter::create(folder() / "mic.wav", c.mic_rate);
    auto system = wav::WavWriter::create(folder() / "system.wav", c.system_rate);
    ASSERT_TRUE(mic.ok() && system.ok());
    const fs::path ran = scratch() / "ran";
    fs::remove(ran);
    MixOptions options = raw_options("touch '" + ran.string() + "'\n" + c.stream_body);
    options.max_restarts = c.max_restarts;
    LiveMix live(folder(), "mic.wav", "system.wav", options);

    const std::size_t half = c.pieces / 2;
    const std::vector<std::int16_t> mic_a(mic_samples.begin(), mic_samples.begin() + mic_samples.size() / 2);
    const std::vector<std::int16_t> mic_b(mic_samples.begin() + mic_samples.size() / 2, mic_samples.end());
    const std::vector<std::int16_t> sys_a(system_samples.begin(), system_samples.begin() + system_samples.size() / 2);
    const std::vector<std::int16_t> sys_b(system_samples.begin() + system_samples.size() / 2, system_samples.end());
    write_in_pieces(*mic, mic_a, *system, sys_a, std::max<std::size_t>(half, 1));
    switch (c.wait) {
      case Wait::nothing: break;
      case Wait::sent: ASSERT_TRUE(wait_until([&] { return live.sent() > 0; }, milliseconds(20000))); break;
      case Wait::restarted:
        ASSERT_TRUE(wait_until([&] { return live.restarts() == c.max_restarts; }, milliseconds(20000)));
        break;
      case Wait::converter_ran: ASSERT_TRUE(wait_until([&] { return fs::exists(ran); }, milliseconds(20000))); break;
    }
    write_in_pieces(*mic, mic_b, *system, sys_b, std::max<std::size_t>(c.pieces - half, 1));
    ASSERT_TRUE(std::move(*mic).finalize().ok());
    ASSERT_TRUE(std::move(*system).finalize().ok());

    auto name = live.finish();
    ASSERT_TRUE(name.ok()) << name.error().chain();
    EXPECT_EQ(*name, "mixed.m4a");
    EXPECT_EQ(live.fell_back(), c.expect_fallback);
    EXPECT_LE(live.restarts(), c.max_restarts);
    const std::string made = read_file(m4a());
    const std::string expected = expected_mix();
    EXPECT_EQ(made.size(), expected.size());
    EXPECT_TRUE(made == expected) << "the combined file differs from the mix";
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(folder() / "mixed.wav"));
    EXPECT_EQ(fs::status(m4a()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(LiveMixTest, LouderMomentsRestartTheConversion) {
  const auto samples = signal(96000, 48000, 440, loud_after_one_second);
  auto mic = wav::WavWriter::create(folder() / "mic.wav", 48000);
  auto system = wav::WavWriter::create(folder() / "system.wav", 48000);
  ASSERT_TRUE(mic.ok() && system.ok());
  LiveMix live(folder(), "mic.wav", "system.wav", raw_options());
  const std::vector<std::int16_t> first(samples.begin(), samples.begin() + 48000);
  const std::vector<std::int16_t> second(samples.begin() + 48000, samples.end());
  write_in_pieces(*mic, first, *system, first, 2);
  ASSERT_TRUE(wait_until([&] { return live.sent() >= 40000; }, milliseconds(20000)));
  write_in_pieces(*mic, second, *system, second, 2);
  // The louder second is followed (and the conversion restarted) before the stop.
  ASSERT_TRUE(wait_until([&] { return live.restarts() >= 1 && live.sent() >= 90000; }, milliseconds(20000)));
  ASSERT_TRUE(std::move(*mic).finalize().ok());
  ASSERT_TRUE(std::move(*system).finalize().ok());
  auto name = live.finish();
  ASSERT_TRUE(name.ok()) << name.error().chain();
  EXPECT_GE(live.restarts(), 1);
  EXPECT_FALSE(live.fell_back());
  EXPECT_TRUE(read_file(m4a()) == expected_mix());
}

// A recording that fails never finishes its combined file: nothing of it is left.
TEST_F(LiveMixTest, DroppedWithoutFinishLeavesNothing) {
  const auto samples = signal(48000, 48000, 440, quiet);
  auto mic = wav::WavWriter::create(folder() / "mic.wav", 48000);
  auto system = wav::WavWriter::create(folder() / "system.wav", 48000);
  ASSERT_TRUE(mic.ok() && system.ok());
  {
    // A converter that takes its input but never ends on its own.
    LiveMix live(folder(), "mic.wav", "system.wav", raw_options(R"(: > "$1"; exec sleep 60)"));
    write_in_pieces(*mic, samples, *system, samples, 2);
    ASSERT_TRUE(wait_until([&] { return live.sent() > 0 && fs::exists(part()); }, milliseconds(20000)));
  }
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(m4a()));
}

// The budget bounds the stop's part of the job as it bounds the whole mixdown.
TEST_F(LiveMixTest, BudgetUsedUpTimesOut) {
  const auto samples = signal(4800, 48000, 440, quiet);
  auto mic = wav::WavWriter::create(folder() / "mic.wav", 48000);
  auto system = wav::WavWriter::create(folder() / "system.wav", 48000);
  ASSERT_TRUE(mic.ok() && system.ok());
  MixOptions options = raw_options(R"(: > "$1"; exec sleep 60)");
  options.budget = std::chrono::milliseconds(300);
  LiveMix live(folder(), "mic.wav", "system.wav", options);
  write_in_pieces(*mic, samples, *system, samples, 1);
  // Followed before the stop: the time runs out waiting for the converter, not in a fallback.
  ASSERT_TRUE(wait_until([&] { return live.sent() > 0; }, milliseconds(20000)));
  ASSERT_TRUE(std::move(*mic).finalize().ok());
  ASSERT_TRUE(std::move(*system).finalize().ok());
  auto name = live.finish();
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message(), kTimedOut);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(m4a()));
}

}  // namespace
}  // namespace tesk::mix
