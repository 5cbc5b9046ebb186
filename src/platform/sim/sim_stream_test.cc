// Simulated input streams: pacing, timestamps, encodings, signals, faults and the stream's life.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio_backend.h"
#include "platform/host_clock.h"
#include "platform/sim/buffer_schedule.h"
#include "platform/sim/sim_observer.h"
#include "platform/sim/sim_test_support.h"
#include "testing/wait.h"

namespace tesk::platform {
namespace {

using nlohmann::json;
using sim::testing::ScenarioFile;
using tesk::testing::wait_until;
using namespace std::chrono_literals;

// Everything a stream delivered, copied out of its callbacks.
struct Received {
  // Guards the vectors and `all_inside_callback`, which the delivery thread fills while the test
  // thread polls. `in_data_callback` is atomic instead, so a test can read it without the lock.
  // `callback_delay` and `slow_buffer` have no guard: set them before the stream starts.
  std::mutex mutex;
  std::vector<std::vector<std::byte>> data;
  // Entry k of `data`, `totals`, `formats`, `captures` and `delivered_at` belongs to the same
  // buffer, because the data callback pushes one of each under a single lock.
  std::vector<std::size_t> totals;
  std::vector<SampleFormat> formats;
  std::vector<std::optional<std::int64_t>> captures;
  std::vector<std::uint64_t> delivered_at;
  std::vector<std::string> errors;
  // Starts true and is and-ed with every callback's answer, so one callback outside a
  // CallbackScope turns it false for good. It also stays true when no callback ran, so it means
  // something only next to a count.
  bool all_inside_callback = true;
  std::atomic<bool> in_data_callback{false};
  std::chrono::milliseconds callback_delay{0};  // each data callback sleeps this long
  // Counted from 0 over the life of this object, not from the last play().
  std::optional<std::size_t> slow_buffer;       // only this buffer sleeps, when set

  std::size_t count() {
    std::lock_guard lock(mutex);
    return data.size();
  }
  std::size_t error_count() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

// The returned callback keeps a reference to `r`, so `r` must outlive the stream's thread.
// Declaring `r` before the stream gives that order, since the stream is then destroyed first and
// joins.
InputDataCallback data_callback(Received& r) {
  return [&r](const InputBuffer& b) {
    r.in_data_callback.store(true);
    // Taken before the lock, so waiting for a polling test does not add to the delivery time.
    const std::uint64_t now = host_time_now();
    std::size_t index = 0;
    {
      std::lock_guard lock(r.mutex);
      index = r.data.size();
      const auto* bytes = static_cast<const std::byte*>(b.data);
      // The stream encodes each delivery into the same byte buffer, so the bytes must be copied
      // here. `total_samples` already counts all channels: 480 frames of mono F32 give 480 * 4 =
      // 1920 bytes.
      r.data.emplace_back(bytes, bytes + b.total_samples * sample_format_bytes(b.format));
      r.totals.push_back(b.total_samples);
      r.formats.push_back(b.format);
      r.captures.push_back(b.capture_nanos);
      r.delivered_at.push_back(now);
      r.all_inside_callback = r.all_inside_callback && sim::inside_callback();
    }
    // Sleeps after the lock is released, so count() can still be polled during a slow callback.
    // `in_data_callback` stays true through the sleep, which lets a test tell whether pause()
    // returned too early.
    if (!r.slow_buffer || *r.slow_buffer == index) std::this_thread::sleep_for(r.callback_delay);
    r.in_data_callback.store(false);
  };
}

InputErrorCallback error_callback(Received& r) {
  return [&r](std::string_view text) {
    std::lock_guard lock(r.mutex);
    r.errors.emplace_back(text);
    r.all_inside_callback = r.all_inside_callback && sim::inside_callback();
  };
}

// The patch follows JSON merge rules: a key in it replaces or adds to the default, and nested
// objects merge. The unpatched device delivers 480 frames at 48000 Hz, one buffer every 10 ms.
json mic(const json& patch = json::object()) {
  json d = {{"name", "Mic"}, {"input_channels", 1}, {"sample_rate", 48000}, {"format", "F32"}, {"buffer_frames", 480}};
  d.merge_patch(patch);
  return d;
}

class SimStreamTest : public ::testing::Test {
 protected:
  // `hw_` is made once per test while the scenario may be rewritten many times, so the tests rely
  // on the backend picking up the new text at a later call.
  void use(const json& device) { file_.write({{"devices", {device}}}); }

  // Builds on the first device with its own default config and hands back the error of the first
  // step that fails, so a test can look at the text.
  Result<std::unique_ptr<InputStream>> build(Received& r) {
    auto devices = hw_->stream_devices();
    if (!devices) return devices.error();
    auto config = hw_->default_input_config(devices->at(0));
    if (!config) return config.error();
    return hw_->build_input_stream(devices->at(0), *config, data_callback(r), error_callback(r));
  }

  // Returns null when the build failed. A failed play() is only recorded as a test failure, and
  // the stream still comes back. The error texts are read only on failure, as the macros evaluate
  // the streamed part only then.
  std::unique_ptr<InputStream> start(Received& r) {
    auto stream = build(r);
    EXPECT_TRUE(stream.ok()) << stream.error().message();
    if (!stream.ok()) return nullptr;
    const auto played = (*stream)->play();
    EXPECT_TRUE(played.ok()) << played.error().message();
    return std::move(*stream);
  }

  // Must stay above `hw_`: members are initialised in declaration order, and the backend is made
  // from this file's path.
  ScenarioFile file_;
  std::unique_ptr<AudioBackend> hw_ = make_sim_backend(file_.path());
};

// Checks capture times against the frame count since the start, not against the previous buffer.
// Four buffers of 512 frames at 44100 Hz last 46,439,909.3 ns, while four times the whole
// nanoseconds of one, 11,609,977, gives 46,439,908, so a sum of rounded lengths would already be
// off at k = 4.
TEST_F(SimStreamTest, DeliversWholeBuffersOnTheFrameTimeline) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t frames;
    int channels;
  };
  // 512 frames at 44100 Hz last a non-integer number of nanoseconds: times must not drift.
  for (const Case c : {Case{48000, 480, 1}, Case{44100, 512, 2}}) {
    use(mic({{"sample_rate", c.rate}, {"buffer_frames", c.frames}, {"input_channels", c.channels}}));
    Received r;
    const std::uint64_t before = host_time_now();
    auto stream = start(r);
    ASSERT_TRUE(wait_until([&] { return r.count() >= 5; }));
    ASSERT_TRUE(stream->pause().ok());
    std::lock_guard lock(r.mutex);
    const auto first = static_cast<std::uint64_t>(*r.captures[0]);
    // The timeline starts when the delivery thread begins to run, which is after `before` was
    // read.
    EXPECT_GE(first, before);
    for (std::size_t k = 0; k < r.data.size(); ++k) {
      EXPECT_EQ(r.totals[k], std::size_t{c.frames} * c.channels);
      EXPECT_EQ(r.formats[k], SampleFormat::F32);
      ASSERT_TRUE(r.captures[k].has_value());
      const auto capture = static_cast<std::uint64_t>(*r.captures[k]);
      EXPECT_EQ(capture - first, sim::frames_to_nanos(k * c.frames, c.rate)) << k;
      // A buffer arrives only once its last frame has been "captured".
      EXPECT_GE(r.delivered_at[k], first + sim::frames_to_nanos((k + 1) * c.frames, c.rate)) << k;
    }
    EXPECT_TRUE(r.all_inside_callback);
  }
  // The mark belongs to the delivery thread, so the test's own thread must not see it.
  EXPECT_FALSE(sim::inside_callback());
}

// The first callback blocks for 30 ms while a buffer falls due every 1 ms, so a backlog of about
// 30 builds up. Waiting for 40 buffers covers the backlog and the return to normal pace.
TEST_F(SimStreamTest, LateDeliveryCatchesUpWithoutSkipping) {
  use(mic({{"buffer_frames", 48}}));  // 1 ms buffers
  Received r;
  r.callback_delay = 30ms;
  r.slow_buffer = 0;
  auto stream = start(r);
  ASSERT_TRUE(wait_until([&] { return r.count() >= 40; }));
  stream.reset();
  std::lock_guard lock(r.mutex);
  for (std::size_t k = 1; k < r.captures.size(); ++k) {
    // 48 frames at 48000 Hz are 1,000,000 ns. A dropped buffer would show as a step of 2,000,000.
    EXPECT_EQ(*r.captures[k] - *r.captures[k - 1], 1'000'000) << k;
  }
}

// A 1000 Hz sine at 48000 Hz repeats every 48 frames, so a 100-frame buffer ends 4 frames into a
// cycle. Frame 0 of buffer 1 is therefore sin(30 degrees) * 0.5 = 0.25, where a phase restarted
// per buffer would give 0.
TEST_F(SimStreamTest, SinePhaseRunsOnAcrossBuffers) {
  use(mic({{"format", "F64"},
           {"input_channels", 2},
           {"buffer_frames", 100},
           {"signal", {{"type", "sine"}, {"freq_hz", 1000}, {"amplitude", 0.5}}}}));
  Received r;
  auto stream = start(r);
  ASSERT_TRUE(wait_until([&] { return r.count() >= 3; }));
  stream.reset();
  std::lock_guard lock(r.mutex);
  for (std::size_t k = 0; k < 3; ++k) {
    // 100 frames of two interleaved channels; the right value of frame i sits at 2 * i + 1 and
    // must equal the left one.
    std::vector<double> values(200);
    std::memcpy(values.data(), r.data[k].data(), 200 * sizeof(double));
    for (std::size_t i = 0; i < 100; ++i) {
      const double n = static_cast<double>(k * 100 + i);
      const double expected = std::sin(2 * std::numbers::pi * 1000 * n / 48000) * 0.5;
      EXPECT_NEAR(values[2 * i], expected, 1e-12) << k << "/" << i;
      EXPECT_EQ(values[2 * i + 1], values[2 * i]);
    }
  }
}

TEST_F(SimStreamTest, NoTimestampsMeansNoCaptureTime) {
  use(mic({{"timestamps", false}}));
  Received r;
  auto stream = start(r);
  // Waiting for two buffers gives the loop below something to check.
  ASSERT_TRUE(wait_until([&] { return r.count() >= 2; }));
  stream.reset();
  std::lock_guard lock(r.mutex);
  for (const auto& c : r.captures) EXPECT_FALSE(c.has_value());
}

template <class T>
std::vector<T> values_of(const std::vector<std::byte>& bytes) {
  // Rounds down to whole values, so the copy never reads past the end of `bytes`.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

TEST_F(SimStreamTest, WavPlaysOnceInTheNativeFormatThenZeros) {
  // Two channels in the file: the signal is their mean. (16384+16384)/2 = 0.5, (-32768-32768)/2 = -1,
  // (16384+0)/2 = 0.25; six frames, then silence.
  const auto wav = file_.write_wav(
      "voice.wav", {16384, 16384, -32768, -32768, 16384, 0, 16384, 16384, 16384, 16384, 16384, 16384}, 2);
  const json signal = {{"type", "wav"}, {"path", wav}};
  {
    use(mic({{"format", "I16"}, {"input_channels", 2}, {"buffer_frames", 4}, {"signal", signal}}));
    Received r;
    auto stream = start(r);
    ASSERT_TRUE(wait_until([&] { return r.count() >= 3; }));
    stream.reset();
    std::lock_guard lock(r.mutex);
    // The mean goes to both channels of a frame. The expected values fit a scale of 32767 with
    // rounding: 0.5 gives 16383.5, so 16384; 0.25 gives 8191.75, so 8192; and -1 gives -32767, not
    // -32768.
    EXPECT_EQ(values_of<std::int16_t>(r.data[0]),
              (std::vector<std::int16_t>{16384, 16384, -32767, -32767, 8192, 8192, 16384, 16384}));
    // Frames 4 and 5 are the last two of the file, so the second half of this buffer is already
    // silence.
    EXPECT_EQ(values_of<std::int16_t>(r.data[1]), (std::vector<std::int16_t>{16384, 16384, 16384, 16384, 0, 0, 0, 0}));
    EXPECT_EQ(values_of<std::int16_t>(r.data[2]), std::vector<std::int16_t>(8, 0));
  }
  {
    use(mic({{"format", "U8"}, {"buffer_frames", 4}, {"signal", signal}}));
    Received r;
    auto stream = start(r);
    ASSERT_TRUE(wait_until([&] { return r.count() >= 2; }));
    stream.reset();
    std::lock_guard lock(r.mutex);
    // The values fit (v + 1) * 127.5, rounded: 0.5 gives 191.25, so 191; -1 gives 0; 0.25 gives
    // 159.375, so 159. Silence is 128 here, not 0.
    EXPECT_EQ(values_of<std::uint8_t>(r.data[0]), (std::vector<std::uint8_t>{191, 0, 159, 191}));
    EXPECT_EQ(values_of<std::uint8_t>(r.data[1]), (std::vector<std::uint8_t>{191, 191, 128, 128}));
  }
  {
    use(mic({{"format", "F32"}, {"buffer_frames", 4}, {"signal", signal}}));
    Received r;
    auto stream = start(r);
    ASSERT_TRUE(wait_until([&] { return r.count() >= 1; }));
    stream.reset();
    std::lock_guard lock(r.mutex);
    // These fractions have exact float forms, so plain equality works.
    EXPECT_EQ(values_of<float>(r.data[0]), (std::vector<float>{0.5F, -1.0F, 0.25F, 0.5F}));
  }
}

TEST_F(SimStreamTest, ZerosAreExactSilence) {
  use(mic({{"format", "I32"}, {"signal", {{"type", "zeros"}}}}));
  Received r;
  auto stream = start(r);
  ASSERT_TRUE(wait_until([&] { return r.count() >= 1; }));
  stream.reset();
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(values_of<std::int32_t>(r.data[0]), std::vector<std::int32_t>(480, 0));
}

// Build errors are matched by a part of their text, as the message may say more than the path or
// reason. A start error must come through word for word.
TEST_F(SimStreamTest, BuildAndStartFailuresCarryTheirText) {
  const auto eight_bit = file_.write_wav("eight.wav", {0, 0}, 1, 48000, 8);
  struct Case {
    json device;
    const char* build_text;  // null: the build succeeds
    const char* start_text;
  };
  const std::string missing = (file_.folder() / "missing.wav").string();
  const Case cases[] = {
      {mic({{"build_error", "device is busy"}}), "device is busy", nullptr},
      {mic({{"signal", {{"type", "wav"}, {"path", missing}}}}), missing.c_str(), nullptr},
      {mic({{"signal", {{"type", "wav"}, {"path", eight_bit}}}}), "not 16-bit PCM", nullptr},
      {mic({{"start_error", "cannot start"}}), nullptr, "cannot start"},
  };
  for (const auto& c : cases) {
    use(c.device);
    Received r;
    auto stream = build(r);
    if (c.build_text != nullptr) {
      ASSERT_FALSE(stream.ok()) << c.device;
      EXPECT_NE(stream.error().message().find(c.build_text), std::string::npos) << stream.error().message();
      // A refused build leaves no stream to play, so the start checks apply only to the cases with
      // a null `build_text`.
      continue;
    }
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    const auto played = (*stream)->play();
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().message(), c.start_text);
    // play() returns the start error before it creates a thread, so no callback can have run.
    EXPECT_EQ(r.count(), 0U);
  }
}

// Each attempt is wrong in one way: sample rate, channel count, a device with no inputs, and an id
// that matches no device.
TEST_F(SimStreamTest, BuildRefusesWhatTheDeviceCannotDo) {
  file_.write({{"devices", {mic(), {{"name", "Speakers"}, {"input_channels", 0}}}}});
  auto devices = hw_->stream_devices();
  ASSERT_TRUE(devices.ok());
  Received r;
  const StreamConfig wrong_rate{1, 44100, SampleFormat::F32};
  EXPECT_FALSE(hw_->build_input_stream(devices->at(0), wrong_rate, data_callback(r), error_callback(r)).ok());
  const StreamConfig wrong_channels{2, 48000, SampleFormat::F32};
  EXPECT_FALSE(hw_->build_input_stream(devices->at(0), wrong_channels, data_callback(r), error_callback(r)).ok());
  const StreamConfig output{0, 48000, SampleFormat::F32};
  EXPECT_FALSE(hw_->build_input_stream(devices->at(1), output, data_callback(r), error_callback(r)).ok());
  EXPECT_FALSE(hw_->build_input_stream({"7:Nobody"}, StreamConfig{1, 48000}, data_callback(r), error_callback(r)).ok());
}

TEST_F(SimStreamTest, DisconnectionReportsOnceAndEndsTheData) {
  // 10 ms buffers; the device goes away at 50 ms, after exactly five buffers.
  use(mic({{"error_after_ms", 50}}));
  Received r;
  auto stream = start(r);
  ASSERT_TRUE(wait_until([&] { return r.error_count() >= 1; }));
  // Four more buffer periods, in which a sixth buffer or a second error would show up.
  std::this_thread::sleep_for(40ms);
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.errors, std::vector<std::string>{"device disconnected"});
    EXPECT_EQ(r.data.size(), 5U);
    EXPECT_TRUE(r.all_inside_callback);
  }
  // The stream stores its disconnected flag before it calls the error callback, so once the error
  // has been seen play() must refuse.
  EXPECT_FALSE(stream->play().ok());  // the device stays gone
}

TEST_F(SimStreamTest, SilentDeviceNeverCallsBackButCanStillFail) {
  use(mic({{"signal", {{"type", "none"}}}, {"error_after_ms", 40}}));
  Received r;
  auto stream = start(r);
  ASSERT_TRUE(wait_until([&] { return r.error_count() >= 1; }));
  EXPECT_EQ(r.count(), 0U);
  stream.reset();

  use(mic({{"signal", {{"type", "none"}}}}));
  // Declared after `stream`, so it would be destroyed first. The reset below has to join the
  // thread before this object goes out of scope.
  Received quiet;
  stream = start(quiet);
  std::this_thread::sleep_for(40ms);
  stream.reset();  // a thread waiting for nothing still stops
  EXPECT_EQ(quiet.count(), 0U);
  EXPECT_EQ(quiet.error_count(), 0U);
}

// Callbacks of 5 ms on 2 ms buffers keep the thread busy nearly all the time, so pause() is likely
// to arrive in the middle of one and has to wait for it.
TEST_F(SimStreamTest, PauseWaitsForTheCallbackAndPlayRestartsTheTimeline) {
  use(mic({{"buffer_frames", 96}}));  // 2 ms buffers
  Received r;
  r.callback_delay = 5ms;
  auto stream = start(r);
  ASSERT_TRUE(wait_until([&] { return r.count() >= 3; }));
  ASSERT_TRUE(stream->pause().ok());
  EXPECT_FALSE(r.in_data_callback.load());
  const std::size_t paused_count = r.count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.count(), paused_count);
  EXPECT_TRUE(stream->pause().ok());  // pausing a paused stream is harmless

  const std::uint64_t replay = host_time_now();
  ASSERT_TRUE(stream->play().ok());
  // The thread already exists, so this call must neither add a second one nor restart the
  // timeline. The even 2 ms steps checked below would break if it did.
  ASSERT_TRUE(stream->play().ok());  // playing a playing stream is harmless
  ASSERT_TRUE(wait_until([&] { return r.count() >= paused_count + 3; }));
  stream.reset();
  std::lock_guard lock(r.mutex);
  const auto restart = static_cast<std::uint64_t>(*r.captures[paused_count]);
  EXPECT_GE(restart, replay);  // a fresh start, not the old timeline resumed
  // Starts one past the first buffer after the restart, because the step into that buffer spans
  // the pause.
  for (std::size_t k = paused_count + 1; k < r.captures.size(); ++k) {
    EXPECT_EQ(*r.captures[k] - *r.captures[k - 1], 2'000'000);
  }
}

TEST_F(SimStreamTest, DestroyingTheStreamJoinsItsThread) {
  use(mic({{"buffer_frames", 48}}));
  Received r;
  r.callback_delay = 5ms;
  auto stream = start(r);
  ASSERT_TRUE(wait_until([&] { return r.count() >= 2; }));
  // The destructor goes through pause(), which joins the thread, so the flag and the count are
  // final from here on.
  stream.reset();
  EXPECT_FALSE(r.in_data_callback.load());
  const std::size_t count = r.count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.count(), count);

  // A stream destroyed without ever playing, or while paused, has nothing to join.
  Received idle;
  auto built = build(idle);
  ASSERT_TRUE(built.ok());
  built->reset();
}

// The rewritten scenario changes the buffer size and format and adds a start error. A stream that
// looked its device up again would fail in play() or deliver 960 I16 frames.
TEST_F(SimStreamTest, StreamKeepsTheDefinitionItWasBuiltWith) {
  use(mic());
  Received r;
  auto stream = build(r);
  ASSERT_TRUE(stream.ok());
  use(mic({{"buffer_frames", 960}, {"format", "I16"}, {"start_error", "later"}}));
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return r.count() >= 1; }));
  stream->reset();
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.totals[0], 480U);
  EXPECT_EQ(r.formats[0], SampleFormat::F32);
}

}  // namespace
}  // namespace tesk::platform
