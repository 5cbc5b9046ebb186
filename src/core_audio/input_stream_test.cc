// The stream-layer microphone over a fake hardware that hands its callbacks to the test: which
// device it opens and the errors on the way, and what each device buffer becomes for the sink.

#include "core_audio/input_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_status.h"
#include "platform/tap_hardware.h"

namespace tesk::core_audio {
namespace {

using platform::SampleFormat;
using platform::StatusOr;

// One device per entry; `build_input_stream` keeps the callbacks so the test can call them as the
// device's real-time thread would.
class FakeHardware final : public platform::AudioBackend {
 public:
  // The defaults describe a working stereo microphone, so {"Mic"} is enough for one and a test
  // spells out only what differs. Entries are filled in field order: name, input, config.
  struct Device {
    std::string name;
    bool input = true;
    // Holds a configuration or an Error, so this one field decides whether default_input_config
    // succeeds.
    Result<platform::StreamConfig> config = platform::StreamConfig{2, 48000, SampleFormat::I16};
  };
  std::vector<Device> devices;
  // When set, stream_devices fails with it, whatever `devices` holds.
  std::optional<Error> enumerate_error;
  // Both callbacks stay empty until build_input_stream has run. They point at the stream's own
  // record, so a test may call them only while that stream is alive.
  platform::InputDataCallback on_data;
  platform::InputErrorCallback on_error;

  // Starting and stopping do nothing, because the tests deliver buffers by calling the callbacks
  // directly.
  class Stream final : public platform::InputStream {
   public:
    Status play() override { return {}; }
    Status pause() override { return {}; }
  };

  // The object layer is the tap's, which a microphone never touches.
  StatusOr<platform::AudioObjectID> default_input_device() override { return {}; }
  StatusOr<platform::AudioObjectID> default_output_device() override { return {}; }
  StatusOr<std::vector<platform::AudioObjectID>> device_ids() override { return {}; }
  StatusOr<std::vector<std::uint32_t>> input_stream_channels(platform::AudioObjectID) override { return {}; }
  StatusOr<std::string> device_name(platform::AudioObjectID) override { return {}; }
  StatusOr<std::uint32_t> transport_type(platform::AudioObjectID) override { return {}; }

  Result<std::vector<platform::StreamDeviceId>> stream_devices() override {
    if (enumerate_error) return *enumerate_error;
    std::vector<platform::StreamDeviceId> ids;
    // The key is the index as text, which device() turns back into a position: the second entry
    // gets "1".
    for (std::size_t i = 0; i < devices.size(); ++i) ids.push_back({std::to_string(i)});
    return ids;
  }
  bool supports_input(const platform::StreamDeviceId& id) override { return device(id).input; }
  Result<std::string> stream_device_name(const platform::StreamDeviceId& id) override { return device(id).name; }
  Result<platform::StreamConfig> default_input_config(const platform::StreamDeviceId& id) override {
    return device(id).config;
  }
  Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::StreamDeviceId&,
                                                                    const platform::StreamConfig&,
                                                                    platform::InputDataCallback data,
                                                                    platform::InputErrorCallback error) override {
    on_data = std::move(data);
    on_error = std::move(error);
    return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>());
  }
  // Aborting makes a microphone that reached for the tap end the test run instead of passing
  // unnoticed.
  platform::TapHardware& tap() override { std::abort(); }

 private:
  // An id this fake did not hand out throws, from stoul if it is no number or from at() if it is
  // past the end.
  Device& device(const platform::StreamDeviceId& id) { return devices.at(std::stoul(id.key)); }
};

// Owns a copy of the samples, because the pointer in a CaptureBuffer leads to scratch space that
// the next piece overwrites.
struct Delivered {
  std::vector<float> samples;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::optional<std::int64_t> capture_nanos;
};

class CollectingSink final : public platform::CaptureSink {
 public:
  std::vector<Delivered> buffers;
  std::vector<std::string> failures;

  void on_buffer(const platform::CaptureBuffer& b) override {
    buffers.push_back(
        {std::vector<float>(b.samples, b.samples + b.frames * b.channels), b.channels, b.sample_rate, b.capture_nanos});
  }
  void on_failed(std::string_view reason) override { failures.emplace_back(reason); }
};

// The cases follow the order of the steps: enumerating, matching the name, reading the
// configuration, choosing a converter. Only the outer message is compared, so the causes "no
// hardware" and "busy" do not appear in the expected texts.
TEST(InputStream, OpenErrorsNameTheStep) {
  struct Case {
    const char* what;
    std::vector<FakeHardware::Device> devices;
    std::optional<Error> enumerate_error;
    std::string wanted;
    std::string message;
  };
  const Case cases[] = {
      {"hardware cannot be asked", {}, Error("no hardware"), "Mic", "could not enumerate microphones"},
      {"no such name", {{"Mic"}}, std::nullopt, "USB", "microphone not found: USB"},
      {"an output of that name is no microphone", {{"Mic", false}}, std::nullopt, "Mic", "microphone not found: Mic"},
      {"configuration unreadable",
       {{"Mic", true, Error("busy")}},
       std::nullopt,
       "Mic",
       "could not read microphone format for Mic"},
      {"format without a converter",
       {{"Mic", true, platform::StreamConfig{1, 48000, SampleFormat::DsdU8}}},
       std::nullopt,
       "Mic",
       "unsupported microphone sample format: DsdU8"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so an enumerate error or a device list from one case cannot affect the
    // next.
    FakeHardware hardware;
    hardware.devices = c.devices;
    hardware.enumerate_error = c.enumerate_error;
    CollectingSink sink;
    const auto stream = open_input_stream(hardware, c.wanted, sink);
    ASSERT_FALSE(stream.ok()) << c.what;
    EXPECT_EQ(stream.error().message(), c.message) << c.what;
  }
}

// Gives each test a stream that is opened but not started; the test then plays the device's part
// through hardware.on_data or hardware.on_error.
class InputStreamBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The output comes first, so opening has to skip an entry before it reaches the microphone.
    hardware.devices = {{"Speakers", false}, {"Mic", true, platform::StreamConfig{2, 48000, SampleFormat::I16}}};
    auto opened = open_input_stream(hardware, "Mic", sink);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    stream = std::move(opened).value();
    // The tests call this callback without checking it, so setup stops here if it was never handed
    // over.
    ASSERT_TRUE(hardware.on_data);
  }

  // Members are destroyed in reverse order, so the stream goes first, while the sink and the
  // hardware it depends on still exist.
  FakeHardware hardware;
  CollectingSink sink;
  std::unique_ptr<platform::CaptureStream> stream;
};

TEST_F(InputStreamBuffers, ConvertsStereoToMonoFloatAtTheDeviceRate) {
  // Two stereo frames: (16384, 16384) averages to about 0.5 and (-32768, 0) to about -0.5.
  const std::int16_t frames[] = {16384, 16384, -32768, 0};
  // The 4 counts values, not frames, hence the 2 mono samples expected below.
  hardware.on_data({frames, 4, SampleFormat::I16, 1'000'000});
  ASSERT_EQ(sink.buffers.size(), 1U);
  EXPECT_EQ(sink.buffers[0].channels, 1);
  EXPECT_EQ(sink.buffers[0].rate, 48000U);
  EXPECT_EQ(sink.buffers[0].capture_nanos, 1'000'000);
  ASSERT_EQ(sink.buffers[0].samples.size(), 2U);
  // The tolerance is needed because the divisor is 32767: 16384 becomes 0.500015, not exactly 0.5.
  EXPECT_NEAR(sink.buffers[0].samples[0], 0.5F, 1e-4);
  EXPECT_NEAR(sink.buffers[0].samples[1], -0.5F, 1e-4);
  EXPECT_EQ(stream->sample_rate(), 48000U);
}

// A buffer that is not what the device was opened with cannot be read safely: it is passed over
// whole, and the stream carries on with the next good one.
TEST_F(InputStreamBuffers, PassesOverABufferInAnotherFormat) {
  const float wrong[] = {0.5F, 0.5F};
  // One buffer for each half of the check: the wrong format with real data, then the right format
  // with null data.
  hardware.on_data({wrong, 2, SampleFormat::F32, 0});
  hardware.on_data({nullptr, 2, SampleFormat::I16, 0});
  EXPECT_TRUE(sink.buffers.empty());
  const std::int16_t right[] = {8192, 8192};
  // 8192 / 32767 is about 0.25. This buffer has no capture time, and the piece must then have none
  // either, rather than a time counted from zero.
  hardware.on_data({right, 2, SampleFormat::I16, std::nullopt});
  ASSERT_EQ(sink.buffers.size(), 1U);
  EXPECT_NEAR(sink.buffers[0].samples.at(0), 0.25F, 1e-4);
  EXPECT_FALSE(sink.buffers[0].capture_nanos);
}

// A device buffer larger than one delivery arrives in pieces, each stamped at its own first frame.
TEST_F(InputStreamBuffers, SplitsALargeBufferAndStampsEachPiece) {
  // Two full pieces and a remainder: 16484 frames arrive as 8192, 8192 and 100.
  const std::size_t frames = 2 * kInputPieceFrames + 100;
  // Two values per frame, since the fixture's device is stereo.
  const std::vector<std::int16_t> samples(frames * 2, 0);
  const std::int64_t start = 5'000'000'000;
  hardware.on_data({samples.data(), samples.size(), SampleFormat::I16, start});
  ASSERT_EQ(sink.buffers.size(), 3U);
  const std::size_t sizes[] = {kInputPieceFrames, kInputPieceFrames, 100};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.buffers[i].samples.size(), sizes[i]) << i;
    // Gives 0, 170666666 and 341333333 ns. Multiplying before dividing matches the rounding of the
    // code under test, so the times can be compared exactly.
    const auto offset = static_cast<std::int64_t>(i * kInputPieceFrames * 1'000'000'000ULL / 48000);
    EXPECT_EQ(sink.buffers[i].capture_nanos, start + offset) << i;
  }
}

// The device's error text has to reach the sink's on_failed unchanged.
TEST_F(InputStreamBuffers, ReportsTheDeviceFailure) {
  hardware.on_error("device unplugged");
  EXPECT_EQ(sink.failures, std::vector<std::string>{"device unplugged"});
}

}  // namespace
}  // namespace tesk::core_audio
