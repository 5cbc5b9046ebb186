#include "platform/pulse/pulse_backend.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/host_clock.h"
#include "platform/pulse/pulse_mapping.h"

namespace tesk::platform::pulse {
namespace {

using namespace std::chrono_literals;

constexpr AudioObjectPropertyAddress kTapFormatAddress{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                                       kAudioObjectPropertyElementMain};

OSStatus ignore_io(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) {
  return 0;
}

OSStatus ignore_property(AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*, void*) { return 0; }

// A failing status must never be 'nope': the capture code reads that one as a refused permission.
void expect_plain_failure(OSStatus status, const char* call) {
  EXPECT_NE(status, kAudioHardwareNoError) << call;
  EXPECT_NE(status, kAudioHardwareIllegalOperationError) << call;
}

// ---- no server at the address ----

class PulseWithoutServer : public ::testing::Test {
 protected:
  std::unique_ptr<AudioBackend> backend_ = make_backend_for_server("unix:/nonexistent-tesk-test/pulse/native");
};

TEST_F(PulseWithoutServer, PropertyReadsFail) {
  const AudioObjectID some_source = *object_id(ObjectKind::source, 0);
  expect_plain_failure(backend_->default_input_device().status, "default_input_device");
  expect_plain_failure(backend_->default_output_device().status, "default_output_device");
  expect_plain_failure(backend_->device_ids().status, "device_ids");
  expect_plain_failure(backend_->input_stream_channels(some_source).status, "input_stream_channels");
  expect_plain_failure(backend_->device_name(some_source).status, "device_name");
  expect_plain_failure(backend_->transport_type(some_source).status, "transport_type");
}

TEST_F(PulseWithoutServer, StreamLayerFailsWithTheConnectionError) {
  // Twice: a later call tries again rather than remembering the failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto devices = backend_->stream_devices();
    ASSERT_FALSE(devices.ok());
    EXPECT_TRUE(devices.error().message().starts_with("could not connect to PulseAudio: "))
        << devices.error().message();
  }
  const StreamDeviceId device{"alsa_input.pci-0000_00_1f.3.analog-stereo"};
  EXPECT_FALSE(backend_->supports_input(device));
  EXPECT_FALSE(backend_->stream_device_name(device).ok());
  EXPECT_FALSE(backend_->default_input_config(device).ok());
  const auto stream = backend_->build_input_stream(device, StreamConfig{2, 48000, SampleFormat::F32},
                                                   [](const InputBuffer&) {}, [](std::string_view) {});
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(stream.error().message().starts_with("could not connect to PulseAudio: "));
}

TEST_F(PulseWithoutServer, TapCreationFails) {
  TapDescription description;
  description.uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  expect_plain_failure(backend_->tap().create_process_tap(description).status, "create_process_tap");
}

TEST_F(PulseWithoutServer, LinuxHasNoVersionCheckAndAnyPidHasAnObject) {
  EXPECT_FALSE(backend_->tap().os_product_version().has_value());
  const auto process = backend_->tap().translate_pid_to_process_object(getpid());
  EXPECT_EQ(process.status, kAudioHardwareNoError);
  EXPECT_EQ(process.size, sizeof(AudioObjectID));
  EXPECT_NE(process.value, kAudioObjectUnknown);
}

TEST_F(PulseWithoutServer, UnknownTapObjectsAreRefused) {
  const AudioObjectID tap = *object_id(ObjectKind::tap, 0);
  const AudioObjectID aggregate = *object_id(ObjectKind::aggregate, 0);
  const AudioObjectID source = *object_id(ObjectKind::source, 0);
  const nlohmann::json description = {{"uid", "A"}, {"taps", nlohmann::json::array({{{"uid", "no-such-tap"}}})}};

  expect_plain_failure(backend_->tap().tap_format(tap).status, "tap_format");
  expect_plain_failure(backend_->tap().destroy_process_tap(tap), "destroy_process_tap");
  expect_plain_failure(backend_->tap().create_aggregate_device(description).status, "create_aggregate_device");
  expect_plain_failure(backend_->tap().create_aggregate_device(nlohmann::json::array()).status,
                       "create_aggregate_device (not a dictionary)");
  expect_plain_failure(backend_->tap().destroy_aggregate_device(aggregate), "destroy_aggregate_device");
  expect_plain_failure(backend_->tap().create_io_proc_id(aggregate, &ignore_io, nullptr).status, "create_io_proc_id");
  expect_plain_failure(backend_->tap().create_io_proc_id(source, &ignore_io, nullptr).status,
                       "create_io_proc_id (a source)");
  expect_plain_failure(backend_->tap().destroy_io_proc_id(aggregate, 1), "destroy_io_proc_id");
  expect_plain_failure(backend_->tap().device_start(aggregate, 1), "device_start");
  expect_plain_failure(backend_->tap().device_stop(aggregate, 1), "device_stop");
  expect_plain_failure(backend_->tap().add_property_listener(tap, kTapFormatAddress, &ignore_property, nullptr),
                       "add_property_listener");
  expect_plain_failure(backend_->tap().remove_property_listener(tap, kTapFormatAddress, &ignore_property, nullptr),
                       "remove_property_listener");
}

// ---- a server that accepts the connection and never answers ----

class SilentServer {
 public:
  SilentServer() {
    char pattern[] = "/tmp/tesk-pulse-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/native";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 8) != 0) {
      path_.clear();
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // Empty when the socket could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(PulseWithSilentServer, CallsGiveUpInsteadOfHanging) {
  const SilentServer server;
  ASSERT_FALSE(server.path().empty()) << "could not create a listening socket";
  const auto backend = make_backend_for_server("unix:" + server.path());

  const auto devices = backend->stream_devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().message(), "could not connect to PulseAudio: the server did not answer in time");
}

// ---- a real server, when one is reachable ----

class PulseWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = make_pulse_backend();
    auto devices = backend_->stream_devices();
    if (!devices.ok()) GTEST_SKIP() << "no sound server: " << devices.error().message();
    devices_ = std::move(devices).value();
  }

  std::unique_ptr<AudioBackend> backend_;
  std::vector<StreamDeviceId> devices_;
};

TEST_F(PulseWithServer, CatalogueListsReadableDevices) {
  const auto ids = backend_->device_ids();
  ASSERT_EQ(ids.status, kAudioHardwareNoError);
  std::set<AudioObjectID> unique(ids.value.begin(), ids.value.end());
  EXPECT_EQ(unique.size(), ids.value.size());
  for (const AudioObjectID id : ids.value) {
    EXPECT_GT(id, kAudioObjectSystemObject);
    EXPECT_EQ(backend_->device_name(id).status, kAudioHardwareNoError) << id;
    EXPECT_EQ(backend_->transport_type(id).status, kAudioHardwareNoError) << id;
    EXPECT_EQ(backend_->input_stream_channels(id).status, kAudioHardwareNoError) << id;
  }
  const auto input = backend_->default_input_device();
  if (input.ok()) {
    EXPECT_TRUE(unique.contains(input.value));
  }
  const auto output = backend_->default_output_device();
  if (output.ok()) {
    EXPECT_TRUE(unique.contains(output.value));
  }
}

TEST_F(PulseWithServer, SourceDeliversTimedBuffers) {
  if (devices_.empty()) GTEST_SKIP() << "the server has no sources";
  const StreamDeviceId& device = devices_.front();
  ASSERT_TRUE(backend_->supports_input(device));
  const auto name = backend_->stream_device_name(device);
  ASSERT_TRUE(name.ok()) << name.error().message();
  const auto config = backend_->default_input_config(device);
  ASSERT_TRUE(config.ok()) << config.error().message();

  struct Seen {
    std::atomic<int> buffers{0};
    std::atomic<int> bad{0};
  } seen;
  const SampleFormat format = config->format;
  const std::size_t channels = config->channels;
  auto stream = backend_->build_input_stream(
      device, config.value(),
      [&seen, format, channels](const InputBuffer& buffer) {
        const auto now = static_cast<std::int64_t>(host_time_to_nanos(host_time_now()));
        const bool good = buffer.data != nullptr && buffer.format == format && buffer.total_samples > 0 &&
                          buffer.total_samples % channels == 0 && buffer.capture_nanos.has_value() &&
                          *buffer.capture_nanos < now + 1'000'000'000 && *buffer.capture_nanos > now - 10'000'000'000;
        (good ? seen.buffers : seen.bad).fetch_add(1);
      },
      [](std::string_view) {});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_TRUE((*stream)->play().ok());
  for (int i = 0; i < 500 && seen.buffers.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE((*stream)->pause().ok());
  EXPECT_GE(seen.buffers.load(), 3) << "from " << name.value();
  EXPECT_EQ(seen.bad.load(), 0);
}

TEST_F(PulseWithServer, TapDeliversMonoBuffersToTheIoProc) {
  TapDescription description;
  description.uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const auto tap = backend_->tap().create_process_tap(description);
  if (!tap.ok()) GTEST_SKIP() << "no default sink";
  const auto format = backend_->tap().tap_format(tap.value);
  ASSERT_EQ(format.status, kAudioHardwareNoError);
  ASSERT_EQ(format.size, sizeof(AudioStreamBasicDescription));
  EXPECT_EQ(format.value.mChannelsPerFrame, 1U);

  const auto aggregate =
      backend_->tap().create_aggregate_device({{"taps", nlohmann::json::array({{{"uid", description.uuid}}})}});
  ASSERT_EQ(aggregate.status, kAudioHardwareNoError);
  std::atomic<int> calls{0};
  const auto io = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* time,
                     AudioBufferList*, const AudioTimeStamp*, void* client) -> OSStatus {
    if (input->mNumberBuffers == 1 && input->mBuffers[0].mNumberChannels == 1 &&
        (time->mFlags & kAudioTimeStampHostTimeValid) != 0) {
      static_cast<std::atomic<int>*>(client)->fetch_add(1);
    }
    return 0;
  };
  const auto proc = backend_->tap().create_io_proc_id(aggregate.value, io, &calls);
  ASSERT_EQ(proc.status, kAudioHardwareNoError);
  ASSERT_EQ(backend_->tap().add_property_listener(tap.value, kTapFormatAddress, &ignore_property, nullptr), 0);
  ASSERT_EQ(backend_->tap().device_start(aggregate.value, proc.value), 0);
  for (int i = 0; i < 500 && calls.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backend_->tap().device_stop(aggregate.value, proc.value), 0);
  const int after_stop = calls.load();
  EXPECT_GE(after_stop, 3);
  EXPECT_EQ(backend_->tap().destroy_io_proc_id(aggregate.value, proc.value), 0);
  EXPECT_EQ(backend_->tap().remove_property_listener(tap.value, kTapFormatAddress, &ignore_property, nullptr), 0);
  EXPECT_EQ(backend_->tap().destroy_aggregate_device(aggregate.value), 0);
  EXPECT_EQ(backend_->tap().destroy_process_tap(tap.value), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), after_stop) << "the I/O proc ran after device_stop";
}

}  // namespace
}  // namespace tesk::platform::pulse
