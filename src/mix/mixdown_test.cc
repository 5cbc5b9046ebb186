/*
 * Runs write_mixed on small tracks written to a temporary folder and checks the returned name or
 * error, the files left behind and, where it succeeds, the mix itself. The real converter is
 * replaced in most tests by a generated shell script, so the mix can be read back sample by sample
 * and failures can be staged at will. A script first touches a marker file, which lets a test tell
 * "the converter failed" from "the converter never ran". Table-driven tests reuse one folder for
 * their cases, so a case must rewrite or remove whatever the previous one left there. The last
 * test uses the default options and a real ffmpeg, and is skipped where that is not installed.
 */
#include "mix/mixdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mix/mix_test_support.h"
#include "mix/track_reader.h"
#include "testing/temp_dir.h"
#include "wav/wav_format.h"

namespace tesk::mix {
namespace {

namespace fs = std::filesystem;
using tesk::testing::mode_of;
using tesk::testing::read_file;
using tesk::testing::TempDir;
using tesk::testing::write_file;
using testing::constant;
using testing::read_wav;
using testing::write_track;

// A recording folder with its tracks, and a second directory for fake converters: shell
// scripts called with the paths of "mixed.wav" and "mixed.m4a".
class MixTest : public ::testing::Test {
 protected:
  const fs::path& folder() const { return folder_.path(); }
  // The track names must match the strings the tests pass to write_mixed, and the mixed names
  // below must match kMixedM4a and kMixedWav; otherwise the checks for absent files would pass
  // without testing anything.
  fs::path mic() const { return folder() / "mic.wav"; }
  fs::path system() const { return folder() / "system.wav"; }
  fs::path m4a() const { return folder() / "mixed.m4a"; }
  fs::path wav() const { return folder() / "mixed.wav"; }
  // Set by every fake converter that gets to run.
  fs::path ran_marker() const { return bin_.path() / "ran"; }

  // A converter whose body is `body` ($1 = mixed.wav, $2 = mixed.m4a).
  MixOptions converter(const std::string& body) {
    // Numbered, because one test may build several converters before running any of them: with a
    // single name the last body would replace the earlier ones.
    const fs::path script = bin_.path() / ("converter" + std::to_string(scripts_++));
    // The marker is touched before the body runs, so a converter that exits with an error or kills
    // itself still leaves it.
    write_file(script, "#!/bin/sh\ntouch '" + ran_marker().string() + "'\n" + body + "\n");
    // The script is started as a program by its path, so it needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    MixOptions options;
    // The script path is captured by value since the options outlive this call. Only the converter
    // is replaced: converter_name stays "ffmpeg", which is why the expected messages below begin
    // with that word.
    options.converter = [script](const fs::path& wav, const fs::path& m4a) {
      return ConverterCommand{script, {wav.string(), m4a.string()}};
    };
    return options;
  }
  // Copies the mix as it is, so the test can read it back from "mixed.m4a"; leaves the copy
  // readable by everyone, as a real converter would under the usual umask.
  MixOptions copying() { return converter(R"(cp "$1" "$2" && chmod 644 "$2")"); }

  const fs::path& bin() const { return bin_.path(); }

  void expect_no_mixed_files() const {
    EXPECT_FALSE(fs::exists(wav()));
    EXPECT_FALSE(fs::exists(m4a()));
  }

 private:
  TempDir folder_;
  TempDir bin_;
  int scripts_ = 0;
};

TEST_F(MixTest, MixIsAsLongAsTheLongerTrackAt48kHz) {
  struct Case {
    const char* what;
    std::uint32_t mic_rate;
    std::size_t mic_samples;
    std::uint32_t system_rate;
    std::size_t system_samples;
    std::size_t length;
  };
  const Case cases[] = {
      {"10 s at 48 kHz and 10 s at 44.1 kHz", 48000, 480000, 44100, 441000, 480000},
      {"longer system track", 48000, 48000, 44100, 88200, 96000},
      {"rounded down", 44100, 1, 48000, 0, 1},
      {"low rate", 8000, 3, 48000, 0, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_track(mic(), c.mic_rate, constant(c.mic_samples, 1000));
    write_track(system(), c.system_rate, constant(c.system_samples, 1000));
    auto name = write_mixed(folder(), "mic.wav", "system.wav", copying());
    ASSERT_TRUE(name.ok()) << name.error().chain();
    EXPECT_EQ(*name, "mixed.m4a");
    const auto mix = read_wav(m4a());
    EXPECT_EQ(mix.rate, 48000u);
    // Two bytes per value, as the mix is 16-bit mono.
    EXPECT_EQ(mix.data_size, c.length * 2);
    EXPECT_EQ(mix.samples.size(), c.length);
    // Only the product is left, private to its owner.
    EXPECT_FALSE(fs::exists(wav()));
    // The copying converter left the file at 0644, so 0600 here can only come from write_mixed
    // changing the mode after the conversion.
    EXPECT_EQ(mode_of(m4a()), 0600u);
  }
}

TEST_F(MixTest, EndOfTheLongerMicIsTheMicAlone) {
  write_track(mic(), 48000, constant(96000, 8000));
  // One second at 44.1 kHz covers the first 48000 of the 96000 output values. Its last sample
  // ramps to 0 just before value 48000, so the exact check further down starts a few values later,
  // at 48010.
  write_track(system(), 44100, constant(44100, 4000));
  ASSERT_TRUE(write_mixed(folder(), "mic.wav", "system.wav", copying()).ok());

  const auto mix = read_wav(m4a());
  ASSERT_EQ(mix.samples.size(), 96000u);
  EXPECT_NEAR(mix.samples[0], 12000, 1);
  EXPECT_NEAR(mix.samples[47000], 12000, 1);
  // The microphone's own 8000, neither scaled (the mix peaks far below 0.95) nor shifted.
  for (std::size_t i = 48010; i < mix.samples.size(); ++i) ASSERT_EQ(mix.samples[i], 8000) << "sample " << i;
}

// A sum beyond 0.95 is scaled so that its peak lands on 0.95; a quieter one is written as is.
TEST_F(MixTest, LoudMixesAreScaledDownQuietOnesNot) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> mic;
    std::vector<std::int16_t> system;
    std::vector<int> expected;  // within 1
  };
  // In the second case the largest positive sum is only about 0.5, so a peak search that ignored
  // the sign would leave the mix unscaled and -32768 would stay. With the absolute peak of about
  // 1.00003 the gain is about 0.94997, which takes 16384 to 15564.
  const Case cases[] = {
      // 1.0 + 0.9: a peak of 1.9 halves everything.
      {"sum peaks at 1.9", {32767, 16384, 0, -32767}, {29490, 0, 0, -29490}, {31128, 8192, 0, -31128}},
      {"negative peak alone", {-32768, 16384}, {0, 0}, {-31128, 15564}},
      {"sum under 0.95", {16384, -8192, 1000}, {8192, -16384, 0}, {24575, -24575, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_track(mic(), 48000, c.mic);
    write_track(system(), 48000, c.system);
    auto name = write_mixed(folder(), "mic.wav", "system.wav", copying());
    ASSERT_TRUE(name.ok()) << name.error().chain();
    const auto mix = read_wav(m4a());
    ASSERT_EQ(mix.samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(mix.samples[i], c.expected[i], 1) << i;
  }
}

// Two tracks with a header and no samples are a valid recording: the mix is a WAV file without
// data, and it still goes through the converter instead of being reported as an error.
TEST_F(MixTest, EmptyTracksStillGiveAConvertedFile) {
  write_track(mic(), 48000, {});
  write_track(system(), 44100, {});
  auto name = write_mixed(folder(), "mic.wav", "system.wav", copying());
  ASSERT_TRUE(name.ok()) << name.error().chain();
  EXPECT_TRUE(fs::exists(ran_marker()));
  const auto mix = read_wav(m4a());
  EXPECT_EQ(mix.data_size, 0u);
  EXPECT_TRUE(mix.samples.empty());
  EXPECT_FALSE(fs::exists(wav()));
}

TEST_F(MixTest, UnreadableTracksEndTheJobBeforeTheConverter) {
  struct Case {
    const char* what;
    // Writes only what the case needs. Both tracks are removed before it is called, so a track it
    // does not write is missing.
    std::function<void(const fs::path& mic, const fs::path& system)> setup;
    const char* message;
  };
  const Case cases[] = {
      {"missing mic", [](const fs::path&, const fs::path& s) { write_track(s, 48000, constant(10, 1)); },
       "No such file or directory (os error 2)"},
      {"missing system", [](const fs::path& m, const fs::path&) { write_track(m, 48000, constant(10, 1)); },
       "No such file or directory (os error 2)"},
      {"short system",
       [](const fs::path& m, const fs::path& s) {
         write_track(m, 48000, constant(10, 1));
         // Four bytes are fewer than the 44 of the header, so the exact read of the header meets
         // the end of the file.
         write_file(s, "RIFF");
       },
       "failed to fill whole buffer"},
      {"mic without a rate",
       [](const fs::path& m, const fs::path& s) {
         // A rate of 0 has to be refused on opening, because the output length is computed by
         // dividing by the rate.
         write_track(m, 0, constant(10, 1));
         write_track(s, 48000, constant(10, 1));
       },
       "wav has no sample rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(mic());
    fs::remove(system());
    c.setup(mic(), system());
    // Leftovers of an earlier attempt go too: a failed job leaves no combined file at all.
    write_file(m4a(), "stale");
    write_file(wav(), "stale");
    auto name = write_mixed(folder(), "mic.wav", "system.wav", copying());
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().message(), c.message);
    expect_no_mixed_files();
    EXPECT_FALSE(fs::exists(ran_marker()));
  }
}

// The first two converters write a partial "mixed.m4a" before they fail, so its absence afterwards
// shows that it was removed. The third never starts, but by then the mix has been written, so
// "mixed.wav" has to go on that path too.
TEST_F(MixTest, FailedConverterLeavesNoMixedFile) {
  write_track(mic(), 48000, constant(4800, 1000));
  write_track(system(), 44100, constant(4410, 1000));
  struct Case {
    const char* what;
    MixOptions options;
    const char* message;
  };
  MixOptions missing;
  missing.converter = [this](const fs::path& wav, const fs::path& m4a) {
    return ConverterCommand{bin() / "no-such-converter", {wav.string(), m4a.string()}};
  };
  const Case cases[] = {
      {"exit code", converter(R"(echo partial > "$2"; exit 1)"), "ffmpeg exited with exit status: 1"},
      {"killed", converter(R"(echo partial > "$2"; kill -KILL $$)"), "ffmpeg exited with signal: 9 (SIGKILL)"},
      {"cannot start", missing, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto name = write_mixed(folder(), "mic.wav", "system.wav", c.options);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().message(), c.message);
    expect_no_mixed_files();
  }
}

TEST_F(MixTest, ConverterStillRunningAtTheDeadlineIsKilledAndReaped) {
  write_track(mic(), 48000, constant(4800, 1000));
  write_track(system(), 48000, constant(4800, 1000));
  const fs::path pid_file = bin() / "pid";
  // The exec makes sleep take over the shell's process, so the pid written to the file is the one
  // that is killed, and no child is left sleeping behind it.
  MixOptions options = converter("echo $$ > '" + pid_file.string() + R"('; echo partial > "$2"; exec sleep 60)");
  // Long enough for the mix and for the script to write its pid, yet far shorter than the 60
  // second sleep, so the deadline passes while the converter runs.
  options.budget = std::chrono::seconds(2);

  auto name = write_mixed(folder(), "mic.wav", "system.wav", options);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message(), "combined audio creation timed out.");
  expect_no_mixed_files();

  const std::string pid_text = read_file(pid_file);
  // std::stol throws on an empty string, so a script that never got to write its pid must stop the
  // test here.
  ASSERT_FALSE(pid_text.empty());
  const auto pid = static_cast<pid_t>(std::stol(pid_text));
  // Gone and reaped by the time write_mixed returns: a zombie would still accept signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// With the budget already used up, neither the mix nor the converter starts.
TEST_F(MixTest, ExhaustedBudgetStopsBeforeAnyWork) {
  struct Case {
    const char* what;
    std::size_t samples;
  };
  // The mixing passes check the deadline before each block of output values. With 4800 samples the
  // first block meets that check; with none there is no block, so only a check ahead of the
  // converter can end the job.
  const Case cases[] = {{"during the first pass", 4800}, {"before the converter", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_track(mic(), 48000, constant(c.samples, 1000));
    write_track(system(), 48000, constant(c.samples, 1000));
    MixOptions options = copying();
    options.budget = std::chrono::seconds(0);
    auto name = write_mixed(folder(), "mic.wav", "system.wav", options);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().message(), "combined audio creation timed out.");
    expect_no_mixed_files();
    EXPECT_FALSE(fs::exists(ran_marker()));
  }
}

// Returns the standard output of a shell command. If the command cannot be started the result is
// empty, which the caller's comparison then reports; the exit status is not looked at.
std::string run_and_read(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// The product's converter: a real ffmpeg run on a short mix.
TEST_F(MixTest, FfmpegProducesAnAacFile) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "/usr/bin/ffmpeg is not installed";
  std::vector<std::int16_t> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] =
        static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 48000.0));
  }
  write_track(mic(), 48000, tone);
  // The same sample values at a lower rate also last one second but sound at about 404 Hz. Two
  // amplitudes of 12000 sum to at most 0.73, so this mix is not scaled.
  write_track(system(), 44100, std::vector<std::int16_t>(tone.begin(), tone.begin() + 44100));

  auto name = write_mixed(folder(), "mic.wav", "system.wav");
  ASSERT_TRUE(name.ok()) << name.error().chain();
  EXPECT_EQ(*name, "mixed.m4a");
  EXPECT_FALSE(fs::exists(wav()));
  EXPECT_EQ(mode_of(m4a()), 0600u);
  const std::string m4a_bytes = read_file(m4a());
  // Guards the substr below, which throws if it starts past the end. An MPEG-4 file opens with a
  // four-byte box size followed by the box type, hence offset 4.
  ASSERT_GT(m4a_bytes.size(), 8u);
  EXPECT_EQ(m4a_bytes.substr(4, 4), "ftyp");

  if (fs::exists("/usr/bin/ffprobe")) {
    const std::string probe =
        run_and_read("/usr/bin/ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                     m4a().string() + "'");
    // ffprobe prints the codec, rate and channel count on one line, which confirms that the
    // conversion kept the mix at 48 kHz mono.
    EXPECT_EQ(probe, "aac,48000,1\n");
  }
}

}  // namespace
}  // namespace tesk::mix
