// The backend against a sound server (the fake one in this folder, reached through the real
// libpulse client): catalogue, microphone streams, the tap, and the server changing under them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_clock.h"
#include "platform/pulse/testing/fake_pulse_server.h"
#include "platform/pulse/pulse_backend.h"
#include "platform/pulse/pulse_mapping.h"
#include "testing/wait.h"

namespace tesk::platform::pulse {
namespace {

using namespace std::chrono_literals;
using tesk::testing::wait_until;
using testing::FakeDevice;
using testing::FakePulseServer;
using testing::kCommandDeleteRecordStream;

constexpr AudioObjectPropertyAddress kTapFormatAddress{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                                       kAudioObjectPropertyElementMain};
const std::string kMic = "alsa_input.usb-headset";
const std::string kBuiltIn = "alsa_input.pci-analog";
const std::string kSpeakers = "alsa_output.pci-analog";

std::int64_t now_nanos() { return static_cast<std::int64_t>(host_time_to_nanos(host_time_now())); }

// What a microphone stream delivered, recorded without locks on the data path.
struct MicRecord {
  std::atomic<int> buffers{0};
  std::atomic<int> misfits{0};  // buffers whose shape, level or capture time is wrong
  std::atomic<int> errors{0};
  std::mutex error_mutex;
  std::string error;

  InputDataCallback data(SampleFormat format, std::size_t channels, double level) {
    return [this, format, channels, level](const InputBuffer& buffer) {
      bool fits = buffer.data != nullptr && buffer.format == format && buffer.total_samples > 0 &&
                  buffer.total_samples % channels == 0 && buffer.capture_nanos.has_value();
      if (fits) {
        const std::int64_t now = now_nanos();
        fits = *buffer.capture_nanos <= now && *buffer.capture_nanos > now - 1'000'000'000;
      }
      if (fits) fits = first_value(buffer) == level;
      (fits ? buffers : misfits).fetch_add(1);
    };
  }

  InputErrorCallback failure() {
    return [this](std::string_view text) {
      const std::lock_guard guard(error_mutex);
      error = text;
      errors.fetch_add(1);
    };
  }

  std::string error_text() {
    const std::lock_guard guard(error_mutex);
    return error;
  }

  static double first_value(const InputBuffer& buffer) {
    switch (buffer.format) {
      case SampleFormat::I16: {
        std::int16_t v;
        std::memcpy(&v, buffer.data, sizeof v);
        return v / 32768.0;
      }
      case SampleFormat::F32: {
        float v;
        std::memcpy(&v, buffer.data, sizeof v);
        return v;
      }
      default: return -1;
    }
  }
};

class PulseWithFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.add_source(FakeDevice{kMic, "USB Headset", {PA_SAMPLE_S16NE, 48000, 1},
                                  {{"device.bus", "usb"}, {"device.class", "sound"}}, true});
    server_.add_source(FakeDevice{kBuiltIn, "", {PA_SAMPLE_S24NE, 44100, 2}, {{"device.bus", "pci"}}, true});
    server_.add_sink(FakeDevice{kSpeakers, "Speakers", {PA_SAMPLE_FLOAT32NE, 48000, 2}, {{"device.bus", "pci"}}, true});
    server_.set_default_source(kMic);
    server_.set_default_sink(kSpeakers);
    backend_ = make_backend_for_server(server_.address());
  }

  AudioObjectID source_id(std::uint32_t index) { return *object_id(ObjectKind::source, index); }
  AudioObjectID sink_id(std::uint32_t index) { return *object_id(ObjectKind::sink, index); }

  FakePulseServer server_;
  std::unique_ptr<AudioBackend> backend_;
};

// ---- catalogue ----

TEST_F(PulseWithFakeServer, CatalogueListsSourcesThenSinksWithTheirProperties) {
  // Server indices: mic 0, built-in 1, speakers 2, their monitor 3.
  const auto ids = backend_->device_ids();
  ASSERT_EQ(ids.status, kAudioHardwareNoError);
  ASSERT_EQ(ids.value, (std::vector<AudioObjectID>{source_id(0), source_id(1), source_id(3), sink_id(2)}));

  struct Expected {
    std::string name;
    std::uint32_t transport;
    std::vector<std::uint32_t> channels;
  };
  const std::vector<Expected> expected = {
      {"USB Headset", kAudioDeviceTransportTypeUSB, {1}},
      {kBuiltIn, kAudioDeviceTransportTypeBuiltIn, {2}},  // no description: the server's name
      {"Monitor of Speakers", kAudioDeviceTransportTypeVirtual, {2}},
      {"Speakers", kAudioDeviceTransportTypeBuiltIn, {}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto name = backend_->device_name(ids.value[i]);
    ASSERT_EQ(name.status, kAudioHardwareNoError);
    EXPECT_EQ(name.value, expected[i].name);
    EXPECT_EQ(backend_->transport_type(ids.value[i]).value, expected[i].transport);
    const auto channels = backend_->input_stream_channels(ids.value[i]);
    ASSERT_EQ(channels.status, kAudioHardwareNoError);
    EXPECT_EQ(channels.value, expected[i].channels);
  }

  EXPECT_EQ(backend_->default_input_device().value, source_id(0));
  EXPECT_EQ(backend_->default_output_device().value, sink_id(2));
}

TEST_F(PulseWithFakeServer, DevicesTheServerDoesNotKnowAreBadObjects) {
  EXPECT_EQ(backend_->device_name(source_id(42)).status, kAudioHardwareBadObjectError);
  EXPECT_EQ(backend_->input_stream_channels(sink_id(42)).status, kAudioHardwareBadObjectError);
  EXPECT_EQ(backend_->transport_type(*object_id(ObjectKind::tap, 0)).status, kAudioHardwareBadObjectError);
  EXPECT_EQ(backend_->device_name(kAudioObjectSystemObject).status, kAudioHardwareBadObjectError);
}

// ---- the stream layer ----

TEST_F(PulseWithFakeServer, StreamLayerOffersEverySourceInACapturableFormat) {
  const auto devices = backend_->stream_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 3U);
  EXPECT_EQ((*devices)[0].key, kMic);
  EXPECT_EQ((*devices)[2].key, kSpeakers + ".monitor");
  for (const auto& device : *devices) EXPECT_TRUE(backend_->supports_input(device)) << device.key;
  EXPECT_FALSE(backend_->supports_input(StreamDeviceId{kSpeakers}));

  EXPECT_EQ(backend_->stream_device_name((*devices)[0]).value(), "USB Headset");
  const auto mic = backend_->default_input_config((*devices)[0]);
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(mic->channels, 1);
  EXPECT_EQ(mic->sample_rate, 48000U);
  EXPECT_EQ(mic->format, SampleFormat::I16);
  const auto built_in = backend_->default_input_config((*devices)[1]);
  ASSERT_TRUE(built_in.ok());
  EXPECT_EQ(built_in->channels, 2);
  EXPECT_EQ(built_in->sample_rate, 44100U);
  EXPECT_EQ(built_in->format, SampleFormat::F32);  // 24-bit: the server converts to float

  const auto missing = backend_->stream_device_name(StreamDeviceId{"gone"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no PulseAudio source named gone");
}

TEST_F(PulseWithFakeServer, MicrophoneDeliversTimedBuffersOnlyWhilePlaying) {
  MicRecord record;
  const StreamConfig config{1, 48000, SampleFormat::I16};
  auto stream = backend_->build_input_stream(StreamDeviceId{kMic}, config, record.data(SampleFormat::I16, 1, 0.25),
                                             record.failure());
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(record.buffers.load(), 0) << "a built stream stays stopped until play()";

  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return record.buffers.load() >= 5; }));
  ASSERT_TRUE((*stream)->pause().ok());
  const int after_pause = record.buffers.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(record.buffers.load(), after_pause) << "a buffer arrived after pause() returned";

  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return record.buffers.load() >= after_pause + 3; }));
  stream->reset();
  const int after_close = record.buffers.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(record.buffers.load(), after_close) << "a buffer arrived after the stream was destroyed";
  EXPECT_EQ(record.misfits.load(), 0);
  EXPECT_EQ(record.errors.load(), 0);
  EXPECT_TRUE(wait_until([&] { return server_.count(kCommandDeleteRecordStream) == 1; }));
}

TEST_F(PulseWithFakeServer, TwentyFourBitSourceIsRecordedAsFloat) {
  MicRecord record;
  const auto config = backend_->default_input_config(StreamDeviceId{kBuiltIn});
  ASSERT_TRUE(config.ok());
  auto stream = backend_->build_input_stream(StreamDeviceId{kBuiltIn}, *config,
                                             record.data(SampleFormat::F32, 2, 0.25), record.failure());
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_TRUE((*stream)->play().ok());
  EXPECT_TRUE(wait_until([&] { return record.buffers.load() >= 3; }));
  EXPECT_EQ(record.misfits.load(), 0);
}

TEST_F(PulseWithFakeServer, StreamsThatCannotBeBuiltSayWhy) {
  const auto unknown = backend_->build_input_stream(StreamDeviceId{"gone"}, StreamConfig{1, 48000, SampleFormat::F32},
                                                    nullptr, nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no PulseAudio source named gone");

  const auto format = backend_->build_input_stream(StreamDeviceId{kMic}, StreamConfig{1, 48000, SampleFormat::U16},
                                                   nullptr, nullptr);
  ASSERT_FALSE(format.ok());
  EXPECT_EQ(format.error().message(), "PulseAudio cannot record U16 samples");

  const auto channels = backend_->build_input_stream(StreamDeviceId{kMic}, StreamConfig{0, 48000, SampleFormat::F32},
                                                     nullptr, nullptr);
  ASSERT_FALSE(channels.ok());
  EXPECT_EQ(channels.error().message(), "PulseAudio cannot record 0 channels at 48000 Hz");
}

TEST_F(PulseWithFakeServer, RemovedSourceReportsADisconnectOnce) {
  MicRecord record;
  auto stream = backend_->build_input_stream(StreamDeviceId{kMic}, StreamConfig{1, 48000, SampleFormat::I16},
                                             record.data(SampleFormat::I16, 1, 0.25), record.failure());
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return record.buffers.load() >= 2; }));

  server_.remove_source(kMic);
  ASSERT_TRUE(wait_until([&] { return record.errors.load() >= 1; }));
  EXPECT_EQ(record.error_text(), "device disconnected");
  const int buffers = record.buffers.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(record.errors.load(), 1);
  EXPECT_EQ(record.buffers.load(), buffers);
  EXPECT_FALSE((*stream)->pause().ok());
}

TEST_F(PulseWithFakeServer, ServerGoingAwayFailsTheStreamAndALaterCallReconnects) {
  MicRecord record;
  auto stream = backend_->build_input_stream(StreamDeviceId{kMic}, StreamConfig{1, 48000, SampleFormat::I16},
                                             record.data(SampleFormat::I16, 1, 0.25), record.failure());
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return record.buffers.load() >= 2; }));

  server_.stop();
  ASSERT_TRUE(wait_until([&] { return record.errors.load() >= 1; }));
  EXPECT_TRUE(record.error_text().starts_with("PulseAudio stream failed: ")) << record.error_text();
  const auto while_down = backend_->stream_devices();
  ASSERT_FALSE(while_down.ok());
  EXPECT_TRUE(while_down.error().message().starts_with("could not connect to PulseAudio: "));

  server_.start();
  const auto again = backend_->stream_devices();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->size(), 3U);
  stream->reset();
  EXPECT_EQ(record.errors.load(), 1);
}

TEST_F(PulseWithFakeServer, ConcurrentCallersShareTheConnection) {
  MicRecord record;
  auto stream = backend_->build_input_stream(StreamDeviceId{kMic}, StreamConfig{1, 48000, SampleFormat::I16},
                                             record.data(SampleFormat::I16, 1, 0.25), record.failure());
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());

  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (backend_->device_ids().status != kAudioHardwareNoError) failures.fetch_add(1);
        if (!backend_->stream_devices().ok()) failures.fetch_add(1);
        if (backend_->default_input_device().status != kAudioHardwareNoError) failures.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(wait_until([&] { return record.buffers.load() >= 3; }));
  EXPECT_EQ(record.misfits.load(), 0);
}

TEST_F(PulseWithFakeServer, StreamMayOutliveTheBackend) {
  MicRecord record;
  auto stream = backend_->build_input_stream(StreamDeviceId{kMic}, StreamConfig{1, 48000, SampleFormat::I16},
                                             record.data(SampleFormat::I16, 1, 0.25), record.failure());
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE(wait_until([&] { return record.buffers.load() >= 2; }));

  backend_.reset();  // the connection closes under the stream
  EXPECT_TRUE(wait_until([&] { return record.errors.load() == 1; }));
  EXPECT_FALSE((*stream)->pause().ok());
  stream->reset();
}

// ---- the tap ----

// What the I/O proc saw; written on the loop thread, read by the test.
struct TapRecord {
  std::atomic<int> calls{0};
  std::atomic<int> misfits{0};
  std::atomic<int> format_changes{0};
};

OSStatus record_io(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                   const AudioTimeStamp* input_time, AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto* record = static_cast<TapRecord*>(client);
  const AudioBuffer& buffer = input->mBuffers[0];
  float first = 0;
  if (buffer.mData != nullptr && buffer.mDataByteSize >= sizeof first) std::memcpy(&first, buffer.mData, sizeof first);
  const std::uint32_t flags = kAudioTimeStampHostTimeValid | kAudioTimeStampSampleTimeValid;
  const bool fits = input->mNumberBuffers == 1 && buffer.mNumberChannels == 1 && buffer.mDataByteSize % 4 == 0 &&
                    first == 0.25F && (input_time->mFlags & flags) == flags &&
                    input_time->mHostTime <= now->mHostTime &&
                    input_time->mHostTime + 1'000'000'000 > now->mHostTime;
  (fits ? record->calls : record->misfits).fetch_add(1);
  return 0;
}

OSStatus record_format_change(AudioObjectID, std::uint32_t count, const AudioObjectPropertyAddress* addresses,
                              void* client) {
  if (count == 1 && addresses[0].mSelector == kAudioTapPropertyFormat) {
    static_cast<TapRecord*>(client)->format_changes.fetch_add(1);
  }
  return 0;
}

class PulseTapWithFakeServer : public PulseWithFakeServer {
 protected:
  // Creates the tap, its aggregate device and I/O proc, and starts it.
  void open_tap() {
    TapDescription description;
    description.uuid = "6F1B1C3E-0D6A-4C4B-9E53-3A1D2B9C0F11";
    const auto tap = backend_->tap().create_process_tap(description);
    ASSERT_EQ(tap.status, kAudioHardwareNoError);
    tap_ = tap.value;
    const auto aggregate =
        backend_->tap().create_aggregate_device({{"taps", nlohmann::json::array({{{"uid", description.uuid}}})}});
    ASSERT_EQ(aggregate.status, kAudioHardwareNoError);
    aggregate_ = aggregate.value;
    const auto proc = backend_->tap().create_io_proc_id(aggregate_, &record_io, &record_);
    ASSERT_EQ(proc.status, kAudioHardwareNoError);
    ASSERT_NE(proc.value, 0U);
    proc_ = proc.value;
    ASSERT_EQ(backend_->tap().add_property_listener(tap_, kTapFormatAddress, &record_format_change, &record_), 0);
    ASSERT_EQ(backend_->tap().device_start(aggregate_, proc_), 0);
  }

  TapRecord record_;
  AudioObjectID tap_ = 0;
  AudioObjectID aggregate_ = 0;
  AudioDeviceIOProcID proc_ = 0;
};

TEST_F(PulseTapWithFakeServer, TapRecordsTheDefaultSinksMonitorAsMonoFloat) {
  ASSERT_NO_FATAL_FAILURE(open_tap());
  const auto format = backend_->tap().tap_format(tap_);
  ASSERT_EQ(format.status, kAudioHardwareNoError);
  EXPECT_EQ(format.size, sizeof(AudioStreamBasicDescription));
  EXPECT_EQ(format.value.mSampleRate, 48000.0);
  EXPECT_EQ(format.value.mChannelsPerFrame, 1U);

  ASSERT_TRUE(wait_until([&] { return record_.calls.load() >= 5; }));
  EXPECT_EQ(server_.stream_sources(), std::vector<std::string>{kSpeakers + ".monitor"});

  ASSERT_EQ(backend_->tap().device_stop(aggregate_, proc_), 0);
  const int after_stop = record_.calls.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(record_.calls.load(), after_stop) << "the I/O proc ran after device_stop returned";

  ASSERT_EQ(backend_->tap().device_start(aggregate_, proc_), 0);  // a stopped proc starts again
  ASSERT_TRUE(wait_until([&] { return record_.calls.load() >= after_stop + 2; }));
  EXPECT_EQ(backend_->tap().device_stop(aggregate_, proc_), 0);
  EXPECT_EQ(backend_->tap().destroy_io_proc_id(aggregate_, proc_), 0);
  EXPECT_EQ(backend_->tap().remove_property_listener(tap_, kTapFormatAddress, &record_format_change, &record_), 0);
  EXPECT_EQ(backend_->tap().destroy_aggregate_device(aggregate_), 0);
  EXPECT_EQ(backend_->tap().destroy_process_tap(tap_), 0);
  EXPECT_EQ(record_.misfits.load(), 0);
  EXPECT_EQ(record_.format_changes.load(), 0);

  EXPECT_NE(backend_->tap().destroy_process_tap(tap_), 0) << "a destroyed tap is gone";
  EXPECT_NE(backend_->tap().tap_format(tap_).status, 0);
}

TEST_F(PulseTapWithFakeServer, SinkRateChangeRunsTheFormatListenerUntilItIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(open_tap());
  server_.set_sink_rate(kSpeakers, 44100);
  ASSERT_TRUE(wait_until([&] { return record_.format_changes.load() == 1; }));
  EXPECT_EQ(backend_->tap().tap_format(tap_).value.mSampleRate, 44100.0);

  ASSERT_EQ(backend_->tap().remove_property_listener(tap_, kTapFormatAddress, &record_format_change, &record_), 0);
  server_.set_sink_rate(kSpeakers, 48000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(record_.format_changes.load(), 1) << "a removed listener ran";
  EXPECT_NE(backend_->tap().remove_property_listener(tap_, kTapFormatAddress, &record_format_change, &record_), 0);
}

TEST_F(PulseTapWithFakeServer, TapFollowsANewDefaultSink) {
  server_.add_sink(FakeDevice{"bluez_output.headphones", "Headphones", {PA_SAMPLE_FLOAT32NE, 48000, 2},
                              {{"device.bus", "bluetooth"}}, true});
  ASSERT_NO_FATAL_FAILURE(open_tap());
  ASSERT_TRUE(wait_until([&] { return record_.calls.load() >= 2; }));

  server_.set_default_sink("bluez_output.headphones");
  ASSERT_TRUE(wait_until([&] {
    return server_.stream_sources() == std::vector<std::string>{"bluez_output.headphones.monitor"};
  }));
  const int moved_at = record_.calls.load();
  EXPECT_TRUE(wait_until([&] { return record_.calls.load() >= moved_at + 3; }));
  EXPECT_EQ(record_.format_changes.load(), 0) << "same rate: nothing for the capture to notice";
  EXPECT_EQ(record_.misfits.load(), 0);
}

TEST_F(PulseTapWithFakeServer, TapNeedsADefaultSink) {
  server_.set_default_sink("");
  TapDescription description;
  description.uuid = "6F1B1C3E-0D6A-4C4B-9E53-3A1D2B9C0F11";
  EXPECT_EQ(backend_->tap().create_process_tap(description).status, kAudioHardwareBadDeviceError);
}

TEST_F(PulseTapWithFakeServer, ObjectsMustBelongTogether) {
  ASSERT_NO_FATAL_FAILURE(open_tap());
  const AudioObjectID other_aggregate = *object_id(ObjectKind::aggregate, 77);
  EXPECT_NE(backend_->tap().device_start(other_aggregate, proc_), 0);
  EXPECT_NE(backend_->tap().destroy_io_proc_id(other_aggregate, proc_), 0);
  EXPECT_NE(backend_->tap().add_property_listener(aggregate_, kTapFormatAddress, &record_format_change, &record_), 0);
  AudioObjectPropertyAddress other = kTapFormatAddress;
  other.mSelector = kAudioObjectPropertyName;
  EXPECT_EQ(backend_->tap().add_property_listener(tap_, other, &record_format_change, &record_),
            kAudioHardwareUnknownPropertyError);
  // Destroying the aggregate device takes its procs with it.
  EXPECT_EQ(backend_->tap().destroy_aggregate_device(aggregate_), 0);
  EXPECT_NE(backend_->tap().device_stop(aggregate_, proc_), 0);
  const int calls = record_.calls.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(record_.calls.load(), calls);
}

}  // namespace
}  // namespace tesk::platform::pulse
