/*
 * Tests microphone capture at two levels. The MicPool tests call on_buffer and on_failed directly
 * on a MicShared, with no stream or thread involved, so block counts, drops and stamps can be
 * checked exactly. The MicCaptureOpen tests set a scenario on the simulated hardware, open a
 * MicCapture through it and mostly poll for results, because buffers arrive in their own time. The
 * scenario has to be set before open is called.
 */
#include "audio/mic_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "platform/host_clock.h"
#include "testing/sim_hardware.h"
#include "testing/temp_dir.h"
#include "wav/wav_writer.h"

namespace tesk::audio {
namespace {

using nlohmann::json;
using testing::wait_until;

// The simulated hardware of this test binary; each test sets the scenario it needs.
testing::SimHardware& hardware() {
  // Built on first use and then shared, so a scenario stays in force until the next set_scenario
  // call replaces it.
  static testing::SimHardware sim;
  return sim;
}

void set_scenario(const json& scenario) { hardware().set(scenario); }

json one_mic(json mic) {
  // Callers may pass {}, a null value that emplace turns into an object. A name already present in
  // `mic` would be kept.
  mic.emplace("name", "Test Mic");
  // Speakers is listed with zero input channels, so a test can ask for a device that exists but
  // cannot record.
  return {{"default_input", "Test Mic"}, {"devices", {mic, {{"name", "Speakers"}, {"input_channels", 0}}}}};
}

// ---- the real-time callback, driven directly ----

// A pool fed stereo float buffers of a constant value, as a stream delivers them.
class MicPool : public ::testing::Test {
 protected:
  std::unique_ptr<MicShared> shared = make_mic_shared();

  // A negative `right` means "same as left", so by default both channels carry one value and the
  // mono mix equals it.
  void feed(std::size_t frames, float left = 0.25F, std::optional<std::int64_t> when = 1'000'000, float right = -1.0F) {
    std::vector<float> data;
    data.reserve(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      data.push_back(left);
      data.push_back(right < 0 ? left : right);
    }
    platform::CaptureBuffer buffer;
    buffer.samples = data.data();
    buffer.frames = frames;
    buffer.channels = 2;
    buffer.sample_rate = 48000;
    buffer.capture_nanos = when;
    // `data` may die with this call because on_buffer mixes the samples into pool blocks before it
    // returns.
    shared->on_buffer(buffer);
  }
  // Does the work of MicCapture::pop_chunk without a stream: it copies the valid samples out, then
  // returns the block so that later feeds can use it.
  std::optional<MicChunk> pop() {
    auto block = shared->filled_blocks.pop();
    if (!block) return std::nullopt;
    MicChunk chunk{{(*block)->samples.begin(), (*block)->samples.begin() + static_cast<long>((*block)->len)},
                   (*block)->captured_host_nanos,
                   (*block)->sample_rate};
    EXPECT_TRUE(shared->free_blocks.push(*block));
    return chunk;
  }
};

TEST_F(MicPool, KeepsSixtyFourBuffersThenCountsDrops) {
  // Each 480-frame buffer takes a whole block however little of it is used, so 64 of the 70 are
  // kept and the last 6 find no free block.
  for (int i = 0; i < 70; ++i) feed(480);
  EXPECT_EQ(shared->dropped_frames.exchange(0), 6U * 480);
  // Popping one chunk frees exactly one block.
  ASSERT_TRUE(pop());
  feed(480);
  // The feed before this one took the block that the pop freed; this one finds none and loses its
  // 480 frames.
  feed(480);
  EXPECT_EQ(shared->dropped_frames.exchange(0), 480U);
  int kept = 0;
  while (pop()) ++kept;
  // 63 blocks were left after the first pop, and one was refilled since.
  EXPECT_EQ(kept, 64);
}

// A buffer larger than a block (a stream catching up after a stall) fills several, each stamped
// at its own place; nothing is dropped.
TEST_F(MicPool, OversizedBufferFillsSeveralBlocks) {
  feed(10000, 0.25F, 1'000'000'000);
  EXPECT_EQ(shared->dropped_frames.load(), 0U);
  const auto first = pop();
  const auto second = pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->samples.size(), 8192U);
  // 10000 frames less the 8192 in the first block.
  EXPECT_EQ(second->samples.size(), 1808U);
  EXPECT_FLOAT_EQ(second->samples.back(), 0.25F);
  EXPECT_EQ(first->captured_host_nanos, 1'000'000'000U);
  // The offset uses integer division, giving 170,666,666 ns.
  EXPECT_EQ(second->captured_host_nanos - first->captured_host_nanos, 8192ULL * 1'000'000'000 / 48000);
  EXPECT_FALSE(pop());
}

TEST_F(MicPool, ChannelsAreAveragedToMono) {
  feed(4, 0.25F, 1'000'000, 0.75F);
  const auto chunk = pop();
  ASSERT_TRUE(chunk);
  // 0.25, 0.75 and their mean 0.5 are exact in binary floating point, so the samples can be
  // compared for equality.
  EXPECT_EQ(chunk->samples, std::vector<float>(4, 0.5F));
  EXPECT_EQ(chunk->sample_rate, 48000U);
}

TEST_F(MicPool, CaptureTimeFallsBackToNowMinusTheDuration) {
  feed(480, 0.25F, 123'456'789);
  EXPECT_EQ(pop()->captured_host_nanos, 123'456'789U);

  // 480 frames at 48 kHz last 10 ms.
  for (const std::optional<std::int64_t> when : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{-5}}) {
    const std::uint64_t before = platform::host_time_to_nanos(platform::host_time_now());
    // A missing time and a negative one both count as no timestamp. The clock is read before and
    // after the call, so the "now" used inside lies between the two readings, and the stamp must
    // lie between them less 10 ms.
    feed(480, 0.25F, when);
    const std::uint64_t after = platform::host_time_to_nanos(platform::host_time_now());
    const auto chunk = pop();
    ASSERT_TRUE(chunk);
    EXPECT_GE(chunk->captured_host_nanos, before - 10'000'000);
    EXPECT_LE(chunk->captured_host_nanos, after - 10'000'000);
  }
}

TEST_F(MicPool, TheFirstFailureIsKept) {
  EXPECT_FALSE(shared->failure.failed());
  shared->on_failed("device disconnected");
  // The note has already left its empty state, so this second reason is discarded.
  shared->on_failed("a later failure");
  EXPECT_TRUE(shared->failure.failed());
  EXPECT_EQ(shared->failure.reason(), "device disconnected");
}

// ---- open, through the simulated hardware ----

TEST(MicCaptureOpen, RefusesWithTheDocumentedTexts) {
  struct Case {
    json scenario;
    std::string wanted;
    std::string error;
  };
  // The first two cases show that a device without inputs counts as not found and that names are
  // matched with their case. The others fail at successive steps: listing the devices, reading the
  // format, building the stream and starting it.
  const Case cases[] = {
      {one_mic({}), "Speakers", "microphone not found: Speakers"},
      {one_mic({}), "test mic", "microphone not found: test mic"},
      {{{"devices_readable", false}, {"devices", json::array()}}, "Test Mic", "could not enumerate microphones"},
      {one_mic({{"config_readable", false}}), "Test Mic", "could not read microphone format for Test Mic"},
      {one_mic({{"build_error", "stream refused"}}), "Test Mic", "stream refused"},
      {one_mic({{"start_error", "device busy"}}), "Test Mic", "device busy"},
  };
  for (const auto& c : cases) {
    set_scenario(c.scenario);
    const auto capture = MicCapture::open(hardware().capture(), c.wanted);
    ASSERT_FALSE(capture) << c.scenario;
    EXPECT_EQ(capture.error().message(), c.error);
  }
  for (const char* format : {"I8", "I24", "I64", "U8", "U24", "U64", "DsdU8", "DsdU16", "DsdU32"}) {
    set_scenario(one_mic({{"format", format}}));
    const auto capture = MicCapture::open(hardware().capture(), "Test Mic");
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().message(), std::string("unsupported microphone sample format: ") + format);
  }
}

// A stereo device of each supported format plays a 16-bit WAV of a constant; every chunk carries
// that value as mono float, stamped on the device's clock.
TEST(MicCaptureOpen, ConvertsEveryNativeFormatToMono) {
  testing::TempDir dir;
  const auto wav = dir.path() / "half.wav";
  {
    auto writer = wav::WavWriter::create(wav, 48000);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 48000; ++i) ASSERT_TRUE(writer->push_sample(0.5F));
    ASSERT_TRUE(std::move(*writer).finalize());
  }
  for (const char* format : {"I16", "I32", "U16", "U32", "F32", "F64"}) {
    set_scenario(one_mic({{"format", format},
                          {"input_channels", 2},
                          {"buffer_frames", 240},
                          {"signal", {{"type", "wav"}, {"path", wav.string()}}}}));
    auto capture = MicCapture::open(hardware().capture(), "Test Mic");
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ(capture->name(), "Test Mic");
    EXPECT_EQ(capture->sample_rate(), 48000U);
    std::vector<MicChunk> chunks;
    ASSERT_TRUE(wait_until([&] {
      while (auto c = capture->pop_chunk()) chunks.push_back(std::move(*c));
      // Three chunks give at least two gaps between stamps to compare below.
      return chunks.size() >= 3;
    })) << format;
    ASSERT_TRUE(capture->stop());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(chunks[i].samples.size(), 240U);
      EXPECT_EQ(chunks[i].sample_rate, 48000U);
      // 0.5 passes through a 16-bit file, where one step is about 0.00003, so the tolerance leaves
      // room for roughly three steps of rounding.
      EXPECT_NEAR(chunks[i].samples[7], 0.5F, 1e-4) << format;
      if (i > 0) {
        // 240 frames at 48 kHz last 5 ms; a buffer lost between two chunks would widen the gap.
        EXPECT_EQ(chunks[i].captured_host_nanos - chunks[i - 1].captured_host_nanos, 5'000'000U);
      }
    }
    EXPECT_EQ(capture->take_dropped(), 0U);
  }
}

TEST(MicCaptureOpen, DeviceWithoutTimestampsIsStampedFromTheHostClock) {
  set_scenario(one_mic({{"timestamps", false}}));
  auto capture = MicCapture::open(hardware().capture(), "Test Mic");
  ASSERT_TRUE(capture);
  std::optional<MicChunk> chunk;
  // The predicate stores the chunk it pops, so the one that ends the wait is the one checked
  // below.
  ASSERT_TRUE(wait_until([&] { return (chunk = capture->pop_chunk()).has_value(); }));
  const std::uint64_t now = platform::host_time_to_nanos(platform::host_time_now());
  EXPECT_LE(chunk->captured_host_nanos, now);
  // The stamp may be older than `now` by the buffer's duration and the polling delay; two seconds
  // is a generous limit for both.
  EXPECT_GT(chunk->captured_host_nanos, now - 2'000'000'000ULL);
}

TEST(MicCaptureOpen, StreamErrorSetsTheFlagForGoodAndKeepsQueuedChunks) {
  set_scenario(one_mic({{"error_after_ms", 60}, {"buffer_frames", 240}}));
  auto capture = MicCapture::open(hardware().capture(), "Test Mic");
  ASSERT_TRUE(capture);
  EXPECT_FALSE(capture->has_failed());
  ASSERT_TRUE(wait_until([&] { return capture->has_failed(); }));
  int popped = 0;
  while (capture->pop_chunk()) ++popped;
  // on_failed writes the note and leaves the queues alone, so buffers delivered before the error
  // can still be popped.
  EXPECT_GT(popped, 0);
  EXPECT_TRUE(capture->has_failed());
  ASSERT_TRUE(capture->stop());
  EXPECT_TRUE(capture->has_failed());
}

TEST(MicCaptureOpen, SilentStreamDeliversNothingAndStopsTwice) {
  set_scenario(one_mic({{"signal", {{"type", "none"}}}}));
  auto capture = MicCapture::open(hardware().capture(), "Test Mic");
  ASSERT_TRUE(capture);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a window in which nothing may arrive
  EXPECT_FALSE(capture->pop_chunk());
  EXPECT_TRUE(capture->stop());
  // Stopping a stream that is already stopped must succeed as well.
  EXPECT_TRUE(capture->stop());
}

TEST(MicCaptureOpen, PausedCaptureKeepsWhatWasFilled) {
  set_scenario(one_mic({{"buffer_frames", 480}}));
  auto capture = MicCapture::open(hardware().capture(), "Test Mic");
  ASSERT_TRUE(capture);
  // Nothing is popped, so once frames are dropped every block is filled.
  ASSERT_TRUE(wait_until([&] { return capture->take_dropped() > 0; }));
  ASSERT_TRUE(capture->stop());
  int popped = 0;
  while (capture->pop_chunk()) ++popped;
  EXPECT_EQ(popped, 64);
  (void)capture->take_dropped();                               // what the stream lost before it paused
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a window in which nothing may arrive
  // The pops above returned all 64 blocks to the free queue, so a stream that was still running
  // would have room to fill them and would be noticed here.
  EXPECT_FALSE(capture->pop_chunk());
  EXPECT_EQ(capture->take_dropped(), 0U);
}

}  // namespace
}  // namespace tesk::audio
