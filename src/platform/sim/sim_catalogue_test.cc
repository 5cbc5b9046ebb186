// The simulated hardware's device properties, stream-layer enumeration and system reads.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/audio_backend.h"
#include "platform/sim/sim_observer.h"
#include "platform/sim/sim_test_support.h"

namespace tesk::platform {
namespace {

using nlohmann::json;
using sim::testing::ScenarioFile;

// The base scenario, whose devices get the ids 100, 101 and 102 by position. The two inputs differ
// in transport, channels, rate and format, so a test notices when one is taken for the other. The
// speakers have 0 input channels and stand for an output-only device.
json example() {
  return json::parse(R"({
    "os_version": "15.1",
    "default_input": "Built-in Microphone",
    "default_output": "Built-in Speakers",
    "devices": [
      {"name": "Built-in Microphone", "transport": "bltn", "input_channels": 1, "sample_rate": 48000,
       "format": "F32", "buffer_frames": 480, "signal": {"type": "sine", "freq_hz": 440, "amplitude": 0.3}},
      {"name": "BlackHole 2ch", "transport": "virt", "input_channels": 2, "sample_rate": 44100,
       "format": "I16", "signal": {"type": "zeros"}},
      {"name": "Built-in Speakers", "transport": "bltn", "input_channels": 0}
    ]
  })");
}

// Tests rewrite file_ and then query the same hw_, which works because each query loads the file
// again. file_ is declared first since hw_ is built from its path, and it is also destroyed last.
class SimCatalogueTest : public ::testing::Test {
 protected:
  ScenarioFile file_{example()};
  std::unique_ptr<AudioBackend> hw_ = make_sim_backend(file_.path());

  // The patch applies to a fresh example(), so changes from earlier calls do not add up. A
  // "devices" key in it would replace the whole list, not merge into it.
  json with(const json& patch) const {
    json s = example();
    s.update(patch);  // top-level keys replaced, null values kept
    return s;
  }
  // Also starts from example(), so each call undoes the one before and leaves exactly one changed
  // property in the file.
  void set_device_key(std::size_t index, const char* key, const json& value) const {
    json s = example();
    s["devices"][index][key] = value;
    file_.write(s);
  }
};

TEST_F(SimCatalogueTest, DevicePropertiesFollowTheScenario) {
  const auto ids = hw_->device_ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids.value, (std::vector<AudioObjectID>{100, 101, 102}));

  const auto in = hw_->default_input_device();
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in.value, 100U);
  const auto out = hw_->default_output_device();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value, 102U);

  struct Expect {
    AudioObjectID id;
    const char* name;
    std::uint32_t transport;
    std::uint32_t channels;
  };
  // Ids follow list order, and the speakers are expected to report one stream of 0 channels
  // instead of an error.
  const Expect expected[] = {{100, "Built-in Microphone", kAudioDeviceTransportTypeBuiltIn, 1},
                             {101, "BlackHole 2ch", kAudioDeviceTransportTypeVirtual, 2},
                             {102, "Built-in Speakers", kAudioDeviceTransportTypeBuiltIn, 0}};
  for (const auto& e : expected) {
    const auto name = hw_->device_name(e.id);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value, e.name);
    const auto transport = hw_->transport_type(e.id);
    ASSERT_TRUE(transport.ok());
    EXPECT_EQ(transport.value, e.transport);
    const auto channels = hw_->input_stream_channels(e.id);
    ASSERT_TRUE(channels.ok());
    EXPECT_EQ(channels.value, std::vector<std::uint32_t>{e.channels});
  }
  // The edges of the id range: 0 is kAudioObjectUnknown, 99 lies just below the first id and 103
  // just past the last of three devices.
  for (const AudioObjectID unknown : {0U, 99U, 103U}) {
    EXPECT_FALSE(hw_->device_name(unknown).ok()) << unknown;
    EXPECT_FALSE(hw_->transport_type(unknown).ok()) << unknown;
    EXPECT_FALSE(hw_->input_stream_channels(unknown).ok()) << unknown;
  }
}

TEST_F(SimCatalogueTest, DefaultDeviceIsTheFirstOfItsNameOrNone) {
  json s = example();
  // The duplicate is appended at position 3 and would be id 103, so the answer 100 shows that the
  // first match wins.
  s["devices"].push_back({{"name", "Built-in Microphone"}});
  file_.write(s);
  EXPECT_EQ(hw_->default_input_device().value, 100U);

  // A null default and a name no device has must look the same to the caller: a successful read of
  // kAudioObjectUnknown, an id that then fails every property lookup, as device_name shows.
  for (const json& name : {json(nullptr), json("Nobody")}) {
    file_.write(with({{"default_input", name}, {"default_output", name}}));
    for (const auto& read : {hw_->default_input_device(), hw_->default_output_device()}) {
      ASSERT_TRUE(read.ok()) << name;
      EXPECT_EQ(read.value, kAudioObjectUnknown);
      EXPECT_FALSE(hw_->device_name(read.value).ok());
    }
  }
}

TEST_F(SimCatalogueTest, UnreadablePropertiesFailOnlyForThatDevice) {
  set_device_key(0, "name_readable", false);
  EXPECT_FALSE(hw_->device_name(100).ok());
  EXPECT_TRUE(hw_->device_name(101).ok());
  EXPECT_TRUE(hw_->transport_type(100).ok());
  // Listing still succeeds with an unreadable name, because the keys are built without consulting
  // name_readable; only asking for that device's name fails.
  auto streams = hw_->stream_devices();
  ASSERT_TRUE(streams.ok());
  EXPECT_FALSE(hw_->stream_device_name(streams->at(0)).ok());
  EXPECT_TRUE(hw_->stream_device_name(streams->at(1)).ok());

  // This rewrite makes the name readable again, which is why device_name(100) succeeds below.
  set_device_key(0, "transport_readable", false);
  EXPECT_FALSE(hw_->transport_type(100).ok());
  EXPECT_TRUE(hw_->transport_type(101).ok());
  EXPECT_TRUE(hw_->device_name(100).ok());

  set_device_key(1, "config_readable", false);
  EXPECT_FALSE(hw_->input_stream_channels(101).ok());
  EXPECT_TRUE(hw_->input_stream_channels(100).ok());
  streams = hw_->stream_devices();
  ASSERT_TRUE(streams.ok());
  EXPECT_FALSE(hw_->default_input_config(streams->at(1)).ok());
  EXPECT_TRUE(hw_->default_input_config(streams->at(0)).ok());

  // The flag blocks only the two listings. The default device is still found, since that search
  // does not look at devices_readable.
  file_.write(with({{"devices_readable", false}}));
  EXPECT_FALSE(hw_->device_ids().ok());
  EXPECT_FALSE(hw_->stream_devices().ok());
  EXPECT_TRUE(hw_->default_input_device().ok());
}

// Runs the same checks on a file with a value of the wrong type and on a path with no file.
// Catalogue calls can only show a failing status, while the stream layer's message must name both
// the scenario path and the cause.
TEST_F(SimCatalogueTest, InvalidOrMissingScenarioMeansNoDevices) {
  ScenarioFile missing;  // a folder without a scenario file
  struct Case {
    std::string path;
    const char* why;
  };
  file_.write_text(R"({"devices": [{"name": "Mic", "input_channels": "two"}]})");
  const Case cases[] = {{file_.path(), "input_channels"}, {missing.path(), "No such file"}};
  for (const auto& c : cases) {
    auto hw = make_sim_backend(c.path);
    const auto ids = hw->device_ids();
    EXPECT_FALSE(ids.ok());
    EXPECT_NE(ids.status, 0);
    EXPECT_FALSE(hw->default_input_device().ok());
    EXPECT_FALSE(hw->default_output_device().ok());
    EXPECT_FALSE(hw->device_name(100).ok());
    EXPECT_FALSE(hw->input_stream_channels(100).ok());
    const auto streams = hw->stream_devices();
    ASSERT_FALSE(streams.ok());
    EXPECT_NE(streams.error().message().find(c.path), std::string::npos) << streams.error().message();
    EXPECT_NE(streams.error().message().find(c.why), std::string::npos) << streams.error().message();
    // The key would match the "Mic" entry if the file were accepted; false here means the whole
    // scenario was rejected, not just the bad field.
    EXPECT_FALSE(hw->supports_input({"0:Mic"}));
  }
}

TEST_F(SimCatalogueTest, EveryQueryReadsTheFileAfresh) {
  ASSERT_EQ(hw_->device_ids().value.size(), 3U);
  json s = example();
  s["devices"].erase(1);
  // Removing position 1 moves the speakers from id 102 to 101, so the last check fails if either
  // the list or the ids were cached.
  file_.write(s);
  EXPECT_EQ(hw_->device_ids().value.size(), 2U);
  EXPECT_EQ(hw_->device_name(101).value, "Built-in Speakers");
}

// Follows keys from stream_devices() through the other stream calls, then uses the same keys after
// the file has changed.
TEST_F(SimCatalogueTest, StreamLayerListsEveryDevice) {
  auto devices = hw_->stream_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_EQ(devices->size(), 3U);
  const char* names[] = {"Built-in Microphone", "BlackHole 2ch", "Built-in Speakers"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto name = hw_->stream_device_name(devices->at(i));
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value(), names[i]);
  }
  EXPECT_TRUE(hw_->supports_input(devices->at(0)));
  EXPECT_TRUE(hw_->supports_input(devices->at(1)));
  EXPECT_FALSE(hw_->supports_input(devices->at(2)));

  const auto mic = hw_->default_input_config(devices->at(0));
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(mic->channels, 1);
  EXPECT_EQ(mic->sample_rate, 48000U);
  EXPECT_EQ(mic->format, SampleFormat::F32);
  const auto loopback = hw_->default_input_config(devices->at(1));
  ASSERT_TRUE(loopback.ok());
  EXPECT_EQ(loopback->channels, 2);
  EXPECT_EQ(loopback->sample_rate, 44100U);
  EXPECT_EQ(loopback->format, SampleFormat::I16);

  // A device that has gone is reported, not confused with another.
  json s = example();
  // BlackHole moves to position 0. The old key "0:Built-in Microphone" now finds another name
  // there and no match elsewhere, so it fails. The old key "1:BlackHole 2ch" finds the speakers at
  // position 1 and falls back to the search by name.
  s["devices"].erase(0);
  file_.write(s);
  EXPECT_FALSE(hw_->stream_device_name(devices->at(0)).ok());
  EXPECT_FALSE(hw_->supports_input(devices->at(0)));
  EXPECT_EQ(*hw_->stream_device_name(devices->at(1)), "BlackHole 2ch");  // found again by name
}

TEST_F(SimCatalogueTest, OsVersionAndOwnProcessLookup) {
  auto version = hw_->tap().os_product_version();
  ASSERT_TRUE(version.has_value());
  ASSERT_TRUE(version->ok());
  // The value carries a trailing NUL: four characters plus the terminator make 5. The length is
  // passed explicitly because a std::string built from the literal alone would stop at the NUL.
  EXPECT_EQ(version->value(), std::string("15.1\0", 5));

  file_.write(with({{"os_version", "14.3.1"}}));
  EXPECT_EQ(hw_->tap().os_product_version()->value(), std::string("14.3.1\0", 7));

  // With a null version the optional is still filled, but it holds an error with ENOENT, so the
  // two levels have to be checked separately.
  file_.write(with({{"os_version", nullptr}}));
  version = hw_->tap().os_product_version();
  ASSERT_TRUE(version.has_value());
  ASSERT_FALSE(version->ok());
  EXPECT_EQ(version->error().os_code(), ENOENT);

  // The call record is shared by the whole process, so calls recorded earlier must be dropped for
  // the exact count at the end to hold.
  sim::clear_calls();
  file_.write(example());
  auto own = hw_->tap().translate_pid_to_process_object(1234);
  // example() sets none of the pid keys, so 4 and 4242 are the values used when the scenario
  // leaves them out.
  EXPECT_EQ(own.status, 0);
  EXPECT_EQ(own.size, 4U);
  EXPECT_EQ(own.value, 4242U);
  // An unusual size and a zero object still come back with status 0; judging them is left to the
  // caller.
  file_.write(with({{"pid_object_size", 8}, {"pid_object", 0}}));
  own = hw_->tap().translate_pid_to_process_object(1234);
  EXPECT_EQ(own.status, 0);
  EXPECT_EQ(own.size, 8U);
  EXPECT_EQ(own.value, 0U);
  file_.write(with({{"pid_translation", false}}));
  EXPECT_NE(hw_->tap().translate_pid_to_process_object(1234).status, 0);
  // One entry for each of the three lookups, so the one that failed is recorded too.
  EXPECT_EQ(sim::calls(), std::vector<std::string>(
                              3, "AudioObjectGetPropertyData(kAudioHardwarePropertyTranslatePIDToProcessObject)"));
}

// Makes no assertions about values, since a reader may see any of the written scenarios. Trouble
// would show as a crash, a hang or a thread sanitizer report.
TEST_F(SimCatalogueTest, ReadsFromManyThreadsWhileTheFileChanges) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto ids = hw_->device_ids();
        for (const AudioObjectID id : ids.value) (void)hw_->device_name(id);
        (void)hw_->stream_devices();
      }
    });
  }
  // Fifty rewrites alternate between a null default input and the plain example while the readers
  // run. The device list is the same in both, so ids 100 to 102 belong to either version.
  for (int i = 0; i < 50; ++i) file_.write(i % 2 == 0 ? with({{"default_input", nullptr}}) : example());
  done.store(true);
  // The readers use `done` and the fixture by reference, so they must be joined before the test
  // body returns.
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace tesk::platform
