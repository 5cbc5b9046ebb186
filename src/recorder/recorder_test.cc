#include "recorder/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "data_store/meta.h"
#include "recorder/run.h"
#include "testing/file_size_limit.h"
#include "testing/gate.h"
#include "testing/sim_hardware.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wav_file.h"

namespace tesk::recorder {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr std::string_view kDigitalSilence =
    "The microphone is sending only digital silence. Unmute it and check its input level in the sound settings "
    "(pactl set-source-mute @DEFAULT_SOURCE@ 0 or wpctl set-mute @DEFAULT_AUDIO_SOURCE@ 0 unmutes the default "
    "microphone), then try again.";

json mic(const char* name, json extra = json::object()) {
  json d = {{"name", name},         {"sample_rate", 48000},
            {"format", "F32"},      {"input_channels", 1},
            {"buffer_frames", 480}, {"signal", {{"type", "sine"}, {"freq_hz", 440}, {"amplitude", 0.3}}}};
  d.update(extra);
  return d;
}

json hardware(json devices, json tap = json::object(), const char* default_input = "Built-in Microphone") {
  devices.push_back({{"name", "Built-in Speakers"}, {"input_channels", 0}});
  json t = {{"sample_rate", 48000},
            {"channels", 2},
            {"buffer_frames", 512},
            {"signal", {{"type", "sine"}, {"freq_hz", 220}, {"amplitude", 0.2}}}};
  t.update(tap);
  return {{"default_input", default_input}, {"default_output", "Built-in Speakers"}, {"devices", devices}, {"tap", t}};
}

// The longest run of zero samples between the first and the last non-zero sample.
std::size_t longest_inner_silence(const std::vector<std::int16_t>& samples) {
  const auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return v != 0; });
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t v) { return v != 0; }).base();
  std::size_t longest = 0;
  std::size_t run = 0;
  for (auto it = first; it < last; ++it) {
    run = *it == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Zero samples after the last non-zero one (the end alignment's padding).
std::size_t trailing_silence(const std::vector<std::int16_t>& samples) {
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t v) { return v != 0; });
  return static_cast<std::size_t>(last - samples.rbegin());
}

std::string event_name(const RecorderEvent& m) {
  static const char* names[] = {"Started", "Levels", "MicChanged", "Warning", "Finished", "StartCancelled", "Failed"};
  return names[m.index()];
}

using EventQueue = Channel<RecorderEvent>;

// Queues every event the recorder reports, for the test to read.
class QueueSink final : public EventSink {
 public:
  explicit QueueSink(EventQueue::Sender sender) : sender_(std::move(sender)) {}
  void report(RecorderEvent event) override { sender_.send(std::move(event)); }

 private:
  EventQueue::Sender sender_;
};

// One recording in a temporary folder, with the receiving end of its events.
class RecorderTest : public ::testing::Test {
 protected:
  testing::SimHardware sim;  // each test sets its scenario
  testing::TempDir dir;
  fs::path folder = dir.path() / "2026-12-15-1200";
  std::pair<EventQueue::Sender, EventQueue::Receiver> queue = EventQueue::make();
  EventQueue::Receiver& events = queue.second;
  std::vector<RecorderEvent> seen;

  void SetUp() override { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0); }

  RecorderHandle start_recording(std::optional<std::string> wanted = "Built-in Microphone", bool mixed = false,
                                 RecorderOptions options = {}) {
    return start(sim.shared(), StartParams{folder, std::move(wanted), mixed}, std::make_shared<QueueSink>(queue.first),
                 std::move(options));
  }

  // Waits for the next event of type T, keeping every event seen on the way.
  template <class T>
  const T* wait_for(milliseconds timeout = milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::optional<RecorderEvent> m;
      if (events.receive_until(m, deadline) != EventQueue::Outcome::item) {
        ADD_FAILURE() << "no " << typeid(T).name()
                      << " event; last: " << (seen.empty() ? "none" : event_name(seen.back()));
        return nullptr;
      }
      seen.push_back(std::move(*m));
      if (auto* hit = std::get_if<T>(&seen.back())) return hit;
    }
  }

  // Waits until `n` more level reports have arrived. The n-th report of a recording comes no
  // sooner than n × 250 ms after it began, however the recorder's timers catch up.
  bool wait_for_levels(int n) {
    const int target = count<Levels>() + n;
    while (count<Levels>() < target) {
      if (!wait_for<Levels>()) return false;
    }
    return true;
  }

  // Waits for a level report whose microphone peak is at least `peak`: that audio has reached the
  // mic track.
  bool wait_for_mic_peak(float peak) {
    for (;;) {
      const auto* levels = wait_for<Levels>();
      if (!levels) return false;
      if (levels->mic >= peak) return true;
    }
  }

  template <class T>
  int count() const {
    return static_cast<int>(
        std::count_if(seen.begin(), seen.end(), [](const auto& m) { return std::holds_alternative<T>(m); }));
  }

  Meta meta() const {
    auto m = Meta::load(folder);
    EXPECT_TRUE(m.has_value());
    return m.value_or(Meta{});
  }
};

TEST_F(RecorderTest, RecordsBothTonesOnOneTimeline) {
  sim.set(hardware({mic("Built-in Microphone")}, {{"sample_rate", 44100}, {"buffer_frames", 441}}));
  auto handle = start_recording();
  const auto* started = wait_for<Started>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->mic, "Built-in Microphone");
  EXPECT_EQ(started->system, "Built-in Speakers");
  EXPECT_EQ(started->folder, folder);
  EXPECT_EQ(meta().status, RecordingStatus::recording);
  ASSERT_TRUE(wait_for_levels(6));  // at least 1.5 s recorded
  handle.stop();
  const auto* finished = wait_for<Finished>();
  ASSERT_TRUE(finished);
  const std::uint64_t reported = finished->duration_sec;
  std::move(handle).join();

  const auto mic_wav = testing::read_wav(folder / "mic.wav");
  const auto sys_wav = testing::read_wav(folder / "system.wav");
  // The duration is the whole seconds of the longer track, as the files hold them.
  const std::uint64_t held = std::max(mic_wav.samples.size() / 48000, sys_wav.samples.size() / 44100);
  EXPECT_GE(held, 1U);
  EXPECT_EQ(reported, held);

  const Meta m = meta();
  EXPECT_EQ(m.status, RecordingStatus::done);
  EXPECT_EQ(m.duration_sec, held);
  EXPECT_EQ(m.sample_rate, 48000U);
  EXPECT_EQ(m.devices.mic, "Built-in Microphone");
  EXPECT_EQ(m.devices.system, "Built-in Speakers");
  EXPECT_EQ(m.dropped, (DroppedAudio{0, 0}));
  EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();
  EXPECT_FALSE(m.tracks.mixed.has_value());

  EXPECT_EQ(mic_wav.sample_rate, 48000U);
  EXPECT_EQ(sys_wav.sample_rate, 44100U);
  for (const auto* w : {&mic_wav, &sys_wav}) {
    EXPECT_EQ(w->data_size, w->samples.size() * 2);
    EXPECT_EQ(w->riff_size, w->data_size + 36);
  }
  // Padded to the same length in time (each rounded up to whole samples).
  const double mic_seconds = static_cast<double>(mic_wav.samples.size()) / 48000;
  const double sys_seconds = static_cast<double>(sys_wav.samples.size()) / 44100;
  EXPECT_NEAR(mic_seconds, sys_seconds, 1.0 / 44100);
  EXPECT_GE(mic_seconds, 1.5);  // padded to the time recorded at least
  // The scenario's tones, away from the edges.
  EXPECT_NEAR(testing::crossing_rate(mic_wav, 4800, 48000), 880, 10);
  EXPECT_NEAR(testing::crossing_rate(sys_wav, 4410, 44100), 440, 10);
  EXPECT_NEAR(testing::peak_of(mic_wav, 4800, 48000), 0.3F, 0.01F);
  EXPECT_NEAR(testing::peak_of(sys_wav, 4410, 44100), 0.2F, 0.01F);
}

// A stop keeps the audio captured before it that has not been handed on yet: here each capture
// hands on 100 ms at a time, after the last of it was captured, so a stop comes in the middle of
// an unfinished buffer. Both tracks end with their tones, not with silence.
TEST_F(RecorderTest, TheLastMomentsBeforeTheStopAreKept) {
  sim.set(hardware({mic("Built-in Microphone", {{"buffer_frames", 4800}})}, {{"buffer_frames", 4800}}));
  auto handle = start_recording();
  ASSERT_TRUE(wait_for<Started>());
  ASSERT_TRUE(wait_for_levels(4));
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>());
  std::move(handle).join();
  EXPECT_EQ(meta().dropped, (DroppedAudio{0, 0}));
  for (const char* track : {"mic.wav", "system.wav"}) {
    const std::size_t silent_end = trailing_silence(testing::read_wav(folder / track).samples);
    // A sample or two of rounding between the two tracks' lengths; a lost buffer's end is hundreds.
    EXPECT_LE(silent_end, 2U) << track << " ends with " << silent_end << " samples of silence";
  }
}

TEST_F(RecorderTest, SwitchesMicrophonesAndKeepsTheTrackRate) {
  sim.set(hardware({mic("Built-in Microphone"),
                    mic("USB Mic", {{"sample_rate", 44100},
                                    {"format", "I16"},
                                    {"input_channels", 2},
                                    {"transport", "usb "},
                                    {"buffer_frames", 441},
                                    {"signal", {{"type", "sine"}, {"freq_hz", 1000}, {"amplitude", 0.5}}}})}));
  const auto before_start = std::chrono::steady_clock::now();
  auto handle = start_recording();
  ASSERT_TRUE(wait_for<Started>());
  ASSERT_TRUE(wait_for_mic_peak(0.25F));  // the first microphone's tone is in the track
  handle.switch_mic("USB Mic");
  const auto* changed = wait_for<MicChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->mic, "USB Mic");
  const std::uint64_t switched_at = changed->at_sec;
  // No later than the whole seconds this test has seen pass since before the recording began.
  EXPECT_LE(
      switched_at,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before_start).count()));
  handle.switch_mic("USB Mic");  // already in use: nothing happens
  handle.switch_mic("Gone Mic");
  const auto* warning = wait_for<Warning>();
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->message, "Selected microphone is not available");
  // The new tone (peak 0.5; the first microphone's is 0.3) fills four level reports in a row, so
  // the end of the track is the new microphone's.
  for (int in_a_row = 0; in_a_row < 4;) {
    const auto* levels = wait_for<Levels>();
    ASSERT_TRUE(levels);
    in_a_row = levels->mic >= 0.45F ? in_a_row + 1 : 0;
  }
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>());
  std::move(handle).join();
  EXPECT_EQ(count<MicChanged>(), 1);

  const Meta m = meta();
  EXPECT_EQ(m.sample_rate, 48000U);
  ASSERT_EQ(m.devices.switches.size(), 1U);
  EXPECT_EQ(m.devices.switches[0].device, "USB Mic");
  EXPECT_EQ(m.devices.switches[0].at_sec, switched_at);
  EXPECT_EQ(m.devices.mic, "Built-in Microphone");
  const auto wav = testing::read_wav(folder / "mic.wav");
  EXPECT_EQ(wav.sample_rate, 48000U);
  // The last stretch is the 1 kHz tone, resampled into the 48 kHz track.
  const std::size_t end = wav.samples.size();
  ASSERT_GT(end, 48000U);
  EXPECT_NEAR(testing::crossing_rate(wav, end - 24000, end - 4800), 2000, 20);
  EXPECT_NEAR(testing::peak_of(wav, end - 24000, end - 4800), 0.5F, 0.01F);
}

TEST_F(RecorderTest, MicrophoneProbe) {
  struct Case {
    const char* what;
    json mic;
    const char* failure;  // null: the recording starts
  };
  const Case cases[] = {
      {"digital silence", mic("Built-in Microphone", {{"signal", {{"type", "zeros"}}}}), kDigitalSilence.data()},
      {"no data at all", mic("Built-in Microphone", {{"signal", {{"type", "none"}}}}), nullptr},
      {"virtual device, not probed",
       mic("Built-in Microphone", {{"transport", "virt"}, {"signal", {{"type", "zeros"}}}}), nullptr},
      {"stream failure", mic("Built-in Microphone", {{"signal", {{"type", "none"}}}, {"error_after_ms", 50}}),
       "microphone stream stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    seen.clear();
    sim.set(hardware({c.mic}));
    RecorderOptions options;
    options.probe = milliseconds(400);
    auto handle = start_recording("Built-in Microphone", false, options);
    if (c.failure) {
      const auto* failed = wait_for<Failed>();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->message, c.failure);
      EXPECT_EQ(count<Started>(), 0);
      EXPECT_FALSE(fs::exists(folder)) << "an empty folder is removed";
    } else {
      ASSERT_TRUE(wait_for<Started>());
      handle.stop();
      ASSERT_TRUE(wait_for<Finished>());
    }
    std::move(handle).join();
  }
}

TEST_F(RecorderTest, CancelDuringTheProbeRemovesTheFolder) {
  sim.set(hardware({mic("Built-in Microphone", {{"signal", {{"type", "none"}}}})}));
  auto handle = start_recording();
  std::this_thread::sleep_for(milliseconds(200));
  handle.cancel_start();
  const auto* cancelled = wait_for<StartCancelled>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->folder, folder);
  std::move(handle).join();
  EXPECT_EQ(count<Started>(), 0);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RecorderTest, CancelAfterStartedKeepsTheRecording) {
  sim.set(hardware({mic("Built-in Microphone")}));
  auto handle = start_recording();
  ASSERT_TRUE(wait_for<Started>());
  ASSERT_TRUE(wait_for_mic_peak(0.25F));
  handle.cancel_start();
  ASSERT_TRUE(wait_for<Finished>());
  std::move(handle).join();
  EXPECT_EQ(meta().status, RecordingStatus::done);
  EXPECT_GT(testing::read_wav(folder / "mic.wav").samples.size(), 0U);
}

TEST_F(RecorderTest, FailureAfterAudioWasWrittenKeepsTheFiles) {
  struct Case {
    json hardware;
    std::string message;
  };
  const Case cases[] = {
      {hardware({mic("Built-in Microphone", {{"error_after_ms", 700}})}), "microphone stream stopped"},
      {hardware({mic("Built-in Microphone")}, {{"format_change_after_ms", 700}}),
       "System audio format changed during recording; start a new recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    seen.clear();
    fs::remove_all(folder);
    fs::create_directories(folder);
    sim.set(c.hardware);
    auto handle = start_recording();
    ASSERT_TRUE(wait_for<Started>());
    const auto* failed = wait_for<Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, c.message);
    std::move(handle).join();
    const Meta m = meta();
    EXPECT_EQ(m.status, RecordingStatus::failed);
    EXPECT_EQ(m.warnings, std::vector<std::string>{"failed: " + c.message});
    EXPECT_GT(fs::file_size(folder / "mic.wav"), 44U);
    EXPECT_TRUE(fs::exists(folder / "system.wav"));
  }
}

TEST_F(RecorderTest, MissingMicrophoneFailsBeforeAnythingIsWritten) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "No microphone found. Connect a microphone or headset and try again."},
      {"USB Mic",
       "\u201CUSB Mic\u201D isn't connected. Pick another microphone (tesk-cli set-mic NAME, or m in tesk-shell) or "
       "switch to Auto (tesk-cli set-mic auto)."},
  };
  for (const auto& [wanted, message] : cases) {
    fs::create_directories(folder);
    sim.set(hardware({}));
    auto handle = start_recording(wanted);
    const auto* failed = wait_for<Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, message);
    std::move(handle).join();
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(RecorderTest, SilentMicrophoneIsReportedOnce) {
  // A virtual microphone skips the probe, so a silent one can record.
  sim.set(hardware({mic("Loopback Mic", {{"transport", "virt"}, {"signal", {{"type", "zeros"}}}})}, json::object(),
                   "Loopback Mic"));
  RecorderOptions options;
  options.low_level_after = milliseconds(300);
  auto handle = start_recording("Loopback Mic", false, options);
  const auto* warning = wait_for<Warning>();
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->message, "Microphone \"Loopback Mic\" is silent \u2014 check input device / permission");
  ASSERT_TRUE(wait_for_levels(3));  // three more silent reports, none of which may warn again
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>());
  std::move(handle).join();
  EXPECT_EQ(count<Warning>(), 1);
  EXPECT_EQ(meta().warnings, std::vector<std::string>{"mic_level_low"});
}

TEST_F(RecorderTest, ShortSilentRecordingGetsTheWarningAtStop) {
  sim.set(hardware({mic("Loopback Mic", {{"transport", "virt"}, {"signal", {{"type", "zeros"}}}})}, json::object(),
                   "Loopback Mic"));
  auto handle = start_recording("Loopback Mic");
  ASSERT_TRUE(wait_for<Started>());
  ASSERT_TRUE(wait_for_levels(2));  // silent reports, well before the warning is due
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>());
  std::move(handle).join();
  EXPECT_EQ(count<Warning>(), 0);
  EXPECT_EQ(meta().warnings, std::vector<std::string>{"mic_level_low"});
}

// While the probe waits, nothing reads the system capture: its ring fills and drops. That audio
// lies before the recording and must not be charged to it.
TEST_F(RecorderTest, AudioDroppedDuringTheProbeIsNotCounted) {
  sim.set(hardware({mic("Built-in Microphone", {{"signal", {{"type", "none"}}}})}));
  auto handle = start_recording();  // the full 1.5 s probe: the ring fills in about 0.3 s
  ASSERT_TRUE(wait_for<Started>());
  ASSERT_TRUE(wait_for_levels(2));  // the drains have run for a while
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>());
  std::move(handle).join();
  const Meta m = meta();
  EXPECT_EQ(m.dropped, (DroppedAudio{0, 0}));
  EXPECT_EQ(std::count(m.warnings.begin(), m.warnings.end(), "audio_dropped"), 0);
}

TEST(RecordDropped, OneSecondOnEitherTrackIsWorthAWarning) {
  struct Case {
    std::uint64_t mic_ms;
    std::uint64_t system_ms;
    bool warned;
  };
  const Case cases[] = {{999, 999, false}, {1000, 0, true}, {0, 1000, true}, {0, 0, false}};
  for (const auto& c : cases) {
    Meta meta;
    record_dropped(meta, c.mic_ms, c.system_ms);
    EXPECT_EQ(meta.dropped, (DroppedAudio{c.mic_ms, c.system_ms}));
    EXPECT_EQ(meta.warnings == std::vector<std::string>{"audio_dropped"}, c.warned) << c.mic_ms << " " << c.system_ms;
  }
}

TEST_F(RecorderTest, DroppingTheHandleStopsAndFinalizes) {
  sim.set(hardware({mic("Built-in Microphone")}));
  {
    auto handle = start_recording();
    ASSERT_TRUE(wait_for<Started>());
    ASSERT_TRUE(wait_for_mic_peak(0.25F));
  }
  ASSERT_TRUE(wait_for<Finished>(milliseconds(100)));
  EXPECT_EQ(meta().status, RecordingStatus::done);
}

TEST_F(RecorderTest, MixedFile) {
  sim.set(hardware({mic("Built-in Microphone")}));
  {
    auto handle = start_recording("Built-in Microphone", true);
    ASSERT_TRUE(wait_for<Started>());
    ASSERT_TRUE(wait_for_mic_peak(0.25F));
    handle.stop();
    ASSERT_TRUE(wait_for<Finished>(milliseconds(60000)));
    std::move(handle).join();
  }
  Meta m = meta();
  EXPECT_EQ(m.tracks.mixed, "mixed.m4a");
  EXPECT_TRUE(fs::exists(folder / "mixed.m4a"));
  EXPECT_FALSE(fs::exists(folder / "mixed.wav"));
  EXPECT_EQ(m.mixed_status(), "saved");

  // A converter that fails, while recording and again at stop: the recording still succeeds,
  // with the warning.
  fs::remove_all(folder);
  fs::create_directories(folder);
  RecorderOptions options;
  options.mix.converter = [](const fs::path&, const fs::path&) { return mix::ConverterCommand{"/bin/false", {}}; };
  options.mix.stream_converter = [](const fs::path&) { return mix::ConverterCommand{"/bin/false", {}}; };
  auto handle = start_recording("Built-in Microphone", true, options);
  ASSERT_TRUE(wait_for<Started>());
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>(milliseconds(60000)));
  std::move(handle).join();
  m = meta();
  EXPECT_EQ(m.status, RecordingStatus::done);
  EXPECT_FALSE(m.tracks.mixed.has_value());
  EXPECT_EQ(std::count(m.warnings.begin(), m.warnings.end(), "mixed_file_failed"), 1);
  EXPECT_FALSE(fs::exists(folder / "mixed.m4a"));
  EXPECT_FALSE(fs::exists(folder / "mixed.m4a.part"));
}

TEST(RecordingId, LastNormalComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/tesk/recordings/2026-12-15-1200", "2026-12-15-1200"},
      {"/home/u/tesk/recordings/2026-12-15-1200/", "2026-12-15-1200"},
      {"rec/./", "rec"},
      {"/", ""},
      {"", ""},
      {"a/..", ""},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(recording_id(path), id) << path;
}

TEST(FailureMessage, AFullDiskIsSaidInWordsWhereverItLies) {
  const fs::path folder = "/home/u/tesk/recordings/2026-12-18-1000";
  const std::string full =
      "The disk is full: nothing more could be written to " + folder.string() + ". Free some space, then start again.";
  const std::pair<Error, std::string> cases[] = {
      {Error::os(ENOSPC), full},
      {Error::os(EDQUOT), full},
      {Error::os(ENOSPC).context("could not write mic.wav"), full},
      {Error("could not start").context("outer").context("outermost"), "outermost"},
      {Error::os(EIO), Error::os(EIO).message()},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(failure_message(error, folder), expected) << error.chain();
}

TEST(MarkFailed, KeepsAudioAndRemovesFoldersThatHoldNone) {
  testing::TempDir dir;
  // Audio in a track, no metadata: a fresh failed record.
  const fs::path with_audio = dir.path() / "a";
  fs::create_directories(with_audio);
  testing::write_file(with_audio / "system.wav", std::string(46, '\0'));
  mark_failed(with_audio, "disk full");
  auto m = Meta::load(with_audio);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, RecordingStatus::failed);
  EXPECT_EQ(m->warnings, std::vector<std::string>{"failed: disk full"});
  EXPECT_EQ(m->devices.mic, "");
  EXPECT_EQ(m->sample_rate, 0U);

  // Header-only tracks and a record: nothing was recorded, so the folder goes with them.
  const fs::path header_only = dir.path() / "b";
  fs::create_directories(header_only);
  testing::write_file(header_only / "mic.wav", std::string(44, '\0'));
  testing::write_file(header_only / "system.wav", "");
  testing::write_file(header_only / "meta.json", "{}");
  mark_failed(header_only, "x");
  EXPECT_FALSE(fs::exists(header_only));

  // Something that is not the recording's own keeps the folder, and nothing is marked.
  const fs::path foreign = dir.path() / "d";
  fs::create_directories(foreign);
  testing::write_file(foreign / "mic.wav", std::string(44, '\0'));
  testing::write_file(foreign / "notes.txt", "mine");
  mark_failed(foreign, "x");
  EXPECT_TRUE(fs::exists(foreign / "notes.txt"));
  EXPECT_FALSE(fs::exists(foreign / "meta.json"));

  // An empty folder is removed.
  const fs::path empty = dir.path() / "c";
  fs::create_directories(empty);
  mark_failed(empty, "x");
  EXPECT_FALSE(fs::exists(empty));
}

// Once the recording has begun, a cancel is only a stop: an error while stopping takes the
// failure path and keeps what was recorded, never removing the recording.
TEST_F(RecorderTest, CancelAfterTheRecordingBeganNeverRemovesIt) {
  sim.set(hardware({mic("Built-in Microphone")}));
  auto handle = start_recording();
  ASSERT_TRUE(wait_for<Started>());
  // Some audio on disk first (the first buffer write comes after about 0.7 s of audio).
  const fs::path mic_wav = folder / "mic.wav";
  ASSERT_TRUE(testing::wait_until([&] { return fs::file_size(mic_wav) > 44; }, std::chrono::seconds(20)));
  const auto on_disk = fs::file_size(mic_wav);
  {
    testing::FileSizeLimit full(on_disk);  // every later track write fails, as on a full disk
    EXPECT_FALSE(handle.cancel_start()) << "the recording had begun";
    ASSERT_TRUE(wait_for<Failed>());
    std::move(handle).join();
  }
  EXPECT_EQ(count<StartCancelled>(), 0);
  ASSERT_TRUE(fs::exists(mic_wav));
  EXPECT_GE(fs::file_size(mic_wav), on_disk);
  const Meta m = meta();
  EXPECT_EQ(m.status, RecordingStatus::failed);
  ASSERT_EQ(m.warnings.size(), 1U);
  EXPECT_TRUE(m.warnings[0].starts_with("failed: ")) << m.warnings[0];
}

// While the disk takes nothing the recorder keeps draining the captures (2 ms microphone
// buffers: the capture queue holds 128 ms). With room for the stall nothing is lost; without,
// the lost audio is counted and becomes silence in its place, and what follows keeps its time.
TEST_F(RecorderTest, AStalledDiskNeverHoldsUpTheCaptures) {
  struct Case {
    const char* name;
    milliseconds buffered;
    bool loses_audio;
  };
  const Case cases[] = {
      {"the track buffers outlast the stall", milliseconds(60000), false},
      {"the track buffers fill up", milliseconds(500), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    fs::remove_all(folder);
    fs::create_directories(folder);
    sim.set(hardware({mic("Built-in Microphone", {{"buffer_frames", 96}})}));
    auto disk = std::make_shared<testing::Gate>();  // a disk that takes nothing while closed
    RecorderOptions options;
    options.disk.buffered = c.buffered;
    options.disk.before_write = [disk] { disk->pass(); };
    auto handle = start_recording("Built-in Microphone", false, options);
    ASSERT_TRUE(wait_for<Started>());
    ASSERT_TRUE(wait_for_mic_peak(0.25F));
    disk->close();
    ASSERT_TRUE(testing::wait_until([&] { return disk->held(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_for_levels(12));  // three seconds or more without the disk
    disk->open();
    ASSERT_TRUE(wait_for_levels(4));
    handle.stop();
    ASSERT_TRUE(wait_for<Finished>());
    std::move(handle).join();

    const Meta m = meta();
    EXPECT_EQ(m.status, RecordingStatus::done);
    const auto mic_wav = testing::read_wav(folder / "mic.wav");
    const auto sys_wav = testing::read_wav(folder / "system.wav");
    EXPECT_EQ(mic_wav.data_size, mic_wav.samples.size() * 2);
    // The tone goes on to the end of the recording: nothing after a loss moved earlier.
    EXPECT_LT(trailing_silence(mic_wav.samples), 12000U);
    EXPECT_LT(trailing_silence(sys_wav.samples), 12000U);
    if (c.loses_audio) {
      EXPECT_GE(m.dropped.mic_ms, 1000U);
      EXPECT_GE(m.dropped.system_ms, 1000U);
      EXPECT_EQ(std::count(m.warnings.begin(), m.warnings.end(), "audio_dropped"), 1);
      // The lost time is silence in the middle of the track, about as long as what was lost.
      EXPECT_GE(longest_inner_silence(mic_wav.samples), m.dropped.mic_ms * 48 * 9 / 10);
    } else {
      EXPECT_EQ(m.dropped, (DroppedAudio{0, 0}));
      EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();
      EXPECT_LE(longest_inner_silence(mic_wav.samples), 2U);
      EXPECT_LE(longest_inner_silence(sys_wav.samples), 2U);
    }
  }
}

// A sound server that takes its time over every device query (100 ms here; a device list takes
// several) does not hold up the drain: the automatic microphone check every second and the
// opening of the new microphone happen beside it. 2 ms microphone buffers: the capture queue
// holds 128 ms.
TEST_F(RecorderTest, ASlowSoundServerNeverHoldsUpTheCaptures) {
  const json usb = mic("USB Mic", {{"transport", "usb "}, {"buffer_frames", 96}});
  json slow = hardware({mic("Built-in Microphone", {{"buffer_frames", 96}}), usb});
  slow["query_delay_ms"] = 100;
  sim.set(slow);
  auto handle = start_recording(std::nullopt);
  ASSERT_TRUE(wait_for<Started>(milliseconds(30000)));
  ASSERT_TRUE(wait_for_levels(12));   // three automatic checks or more
  slow["default_input"] = "USB Mic";  // the user picks another input in the sound settings
  sim.set(slow);
  const auto* changed = wait_for<MicChanged>(milliseconds(30000));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->mic, "USB Mic");
  ASSERT_TRUE(wait_for_levels(8));
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>(milliseconds(30000)));
  std::move(handle).join();
  const Meta m = meta();
  EXPECT_EQ(m.dropped, (DroppedAudio{0, 0}));
  ASSERT_EQ(m.devices.switches.size(), 1U);
  EXPECT_EQ(m.devices.switches[0].device, "USB Mic");
}

// The files and the metadata checkpoint while the recording runs, from the disk writer's thread:
// a reader (or a crash) sees headers and a duration that keep up with the recording.
TEST_F(RecorderTest, CheckpointsReachTheFilesWhileRecording) {
  sim.set(hardware({mic("Built-in Microphone")}));
  auto handle = start_recording();
  ASSERT_TRUE(wait_for<Started>());
  ASSERT_TRUE(testing::wait_until([&] { return meta().duration_sec >= 5; }, std::chrono::seconds(30)));
  const auto mic_wav = testing::read_wav(folder / "mic.wav");
  // The header describes at least the audio before the checkpoint (the reader stops at its size).
  EXPECT_GE(mic_wav.data_size, 2U * 48000 * 4);
  EXPECT_EQ(meta().status, RecordingStatus::recording);
  handle.stop();
  ASSERT_TRUE(wait_for<Finished>());
  std::move(handle).join();
}

}  // namespace
}  // namespace tesk::recorder
