// The simulated process tap: reported format, I/O buffer lists, faults, listeners and the calls log.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio_backend.h"
#include "platform/host_clock.h"
#include "platform/sim/sim_observer.h"
#include "platform/sim/sim_test_support.h"
#include "testing/wait.h"

namespace tesk::platform {
namespace {

using nlohmann::json;
using sim::testing::ScenarioFile;
using tesk::testing::wait_until;
using namespace std::chrono_literals;

// A nonzero status that the tests inject through fault keys and expect back unchanged from the
// matching call.
constexpr OSStatus kNope = 1852797029;
// Listeners are added and removed with this same address, and the notification is expected to
// carry it too.
constexpr AudioObjectPropertyAddress kFormatAddress{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                                    kAudioObjectPropertyElementMain};

// What the I/O proc saw, one entry per call.
struct IoCall {
  AudioObjectID device = 0;
  // Copies of the buffer headers only. Their `mData` pointers are not to be followed after the
  // call; the samples are kept in `data`, at the same index.
  std::vector<AudioBuffer> buffers;
  std::vector<std::vector<float>> data;  // empty for a null buffer
  AudioTimeStamp input_time;
  bool stamps_given = false;  // now and output time point at valid stamps
  // Starts at a value no test expects, so the 0 checked later must have come from the call itself.
  std::uint32_t output_buffers = 99;
  bool inside_callback = false;
};

// Shared between the simulation's I/O thread and the test. `mutex` guards `calls`, and `running`
// is atomic. `delay`, `hw` and `tap` are read without a lock, so they must be set before
// device_start().
struct IoLog {
  std::mutex mutex;
  std::vector<IoCall> calls;
  std::atomic<bool> running{false};
  std::chrono::milliseconds delay{0};
  AudioBackend* hw = nullptr;  // when set, every call also reads the tap's format
  AudioObjectID tap = 0;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Runs on the simulation's thread with the IoLog passed at registration as `client_data`. The log
// must therefore live until the proc has been destroyed. The call is built in a local first and
// pushed under the lock in one step, so a test never sees half an entry.
OSStatus record_io(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                   const AudioTimeStamp* input_time, AudioBufferList* output, const AudioTimeStamp* output_time,
                   void* client_data) {
  auto& log = *static_cast<IoLog*>(client_data);
  log.running.store(true);
  IoCall call;
  call.device = device;
  for (std::uint32_t b = 0; b < input->mNumberBuffers; ++b) {
    const AudioBuffer& buffer = input->mBuffers[b];
    call.buffers.push_back(buffer);
    const auto* values = static_cast<const float*>(buffer.mData);
    // A null `mData` gives an empty vector through an empty range, while the copied header keeps
    // its byte size. That is how the tests tell a null buffer from a short one.
    call.data.emplace_back(values, values == nullptr ? values : values + buffer.mDataByteSize / sizeof(float));
  }
  call.input_time = *input_time;
  // Both pointers are tested before their flags are read. Only the host time is required of these
  // two stamps.
  call.stamps_given = now != nullptr && output_time != nullptr && (now->mFlags & kAudioTimeStampHostTimeValid) != 0 &&
                      (output_time->mFlags & kAudioTimeStampHostTimeValid) != 0;
  call.output_buffers = output->mNumberBuffers;
  call.inside_callback = sim::inside_callback();
  // Calls back into the hardware with no log lock held. It would deadlock if stopping the device
  // held a lock that reading the format needs, which is what the stop test probes.
  if (log.hw != nullptr) (void)log.hw->tap().tap_format(log.tap);
  {
    std::lock_guard lock(log.mutex);
    log.calls.push_back(std::move(call));
  }
  // Outside the lock, so count() stays usable while the proc is slow.
  std::this_thread::sleep_for(log.delay);
  // Cleared as the last step, so a false value after a stop shows that the proc had run to its
  // end.
  log.running.store(false);
  return 0;
}

struct ListenerLog {
  std::mutex mutex;
  std::vector<AudioObjectID> objects;
  std::vector<std::vector<AudioObjectPropertyAddress>> addresses;
  // Turns false at the first notification made outside a callback scope and stays so. It is true
  // with no notification at all, so check the count as well.
  bool inside_callback = true;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return objects.size();
  }
};

OSStatus record_listener(AudioObjectID object, std::uint32_t count, const AudioObjectPropertyAddress* addresses,
                         void* client_data) {
  auto& log = *static_cast<ListenerLog*>(client_data);
  std::lock_guard lock(log.mutex);
  log.objects.push_back(object);
  // The address array belongs to the caller, so its contents are copied for the test to read
  // later.
  log.addresses.emplace_back(addresses, addresses + count);
  log.inside_callback = log.inside_callback && sim::inside_callback();
  return 0;
}

// The three ids that teardown needs, in the order in which they are created.
struct Opened {
  AudioObjectID tap = 0;
  AudioObjectID aggregate = 0;
  AudioDeviceIOProcID proc = 0;
};

class SimTapTest : public ::testing::Test {
 protected:
  // Replaces the whole scenario, not just one key: whatever an earlier call in the same test had
  // set is gone.
  void use_tap(const json& tap) { file_.write({{"tap", tap}}); }

  static TapDescription description(const std::string& uuid = "TAP-1") {
    TapDescription d;
    // An arbitrary process object id, there only to be found again in the recorded description.
    d.exclude_processes = {4242};
    d.uuid = uuid;
    d.name = "tesk-cleanroom-tap-" + uuid;
    d.is_private = true;
    return d;
  }
  // The `taps` entry names the tap by its uuid, so this must be the uuid of a tap that exists when
  // the device is created. The call fails with a bad object status otherwise.
  static json aggregate_description(const std::string& tap_uuid = "TAP-1") {
    return {{"uid", "AGG-1"},
            {"name", "tesk-cleanroom-aggregate-AGG-1"},
            {"private", 1},
            {"taps", json::array({{{"uid", tap_uuid}}})},
            {"tapautostart", 0}};
  }

  // Tap, aggregate device and I/O proc, not started.
  Opened open(IoLog& log) {
    // The order matters: the aggregate device refers to the tap by uuid, and the proc is
    // registered on the aggregate device. Failures are recorded without stopping, so later steps
    // may run with the id 0.
    Opened o;
    const auto tap = hw_->tap().create_process_tap(description());
    EXPECT_TRUE(tap.ok());
    o.tap = tap.value;
    const auto aggregate = hw_->tap().create_aggregate_device(aggregate_description());
    EXPECT_TRUE(aggregate.ok());
    o.aggregate = aggregate.value;
    const auto proc = hw_->tap().create_io_proc_id(o.aggregate, &record_io, &log);
    EXPECT_TRUE(proc.ok());
    EXPECT_NE(proc.value, 0U);
    o.proc = proc.value;
    return o;
  }

  // Undoes open() in reverse. The device is stopped first, then the proc goes before the device it
  // is registered on, and the tap goes last, once nothing refers to it.
  void close(const Opened& o) {
    EXPECT_EQ(hw_->tap().device_stop(o.aggregate, o.proc), 0);
    EXPECT_EQ(hw_->tap().destroy_io_proc_id(o.aggregate, o.proc), 0);
    EXPECT_EQ(hw_->tap().destroy_aggregate_device(o.aggregate), 0);
    EXPECT_EQ(hw_->tap().destroy_process_tap(o.tap), 0);
  }

  // Runs the I/O proc until it has been called `n` times, then stops and tears down.
  void capture(IoLog& log, std::size_t n) {
    const Opened o = open(log);
    ASSERT_EQ(hw_->tap().device_start(o.aggregate, o.proc), 0);
    // An EXPECT rather than an ASSERT, so a timeout still reaches close() and the proc is
    // unregistered before the caller's log is destroyed.
    EXPECT_TRUE(wait_until([&] { return log.count() >= n; }));
    close(o);
  }

  // Begins as an empty scenario, and stays above `hw_` because the backend is made from its path.
  ScenarioFile file_{json::object()};
  std::unique_ptr<AudioBackend> hw_ = make_sim_backend(file_.path());
};

// Interleaved frames hold every channel, so two channels of 4 bytes make 8 bytes per frame.
// Non-interleaved sizes cover one channel, so three channels still give 4. In the last case each
// override gets its own value, so two swapped fields would show, and an explicit 0 for the
// channels must win over the tap's own count of 1.
TEST_F(SimTapTest, FormatDescribesTheTapThenItsOverrides) {
  struct Case {
    json tap;
    AudioStreamBasicDescription expected;
  };
  const Case cases[] = {
      {json::object(), {48000, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0}},
      {{{"non_interleaved", true}, {"channels", 3}, {"sample_rate", 44100}},
       {44100, kAudioFormatLinearPCM, 9 | kAudioFormatFlagIsNonInterleaved, 4, 1, 4, 3, 32, 0}},
      {{{"channels", 1},
        {"asbd",
         {{"format_id", "aac "},
          {"format_flags", 2},
          {"bits_per_channel", 16},
          {"frames_per_packet", 3},
          {"bytes_per_frame", 5},
          {"bytes_per_packet", 6},
          {"sample_rate", 44100.5},
          {"channels_per_frame", 0}}}},
       {44100.5, fourcc("aac "), 2, 6, 3, 5, 0, 16, 0}},
  };
  for (const auto& c : cases) {
    use_tap(c.tap);
    const auto tap = hw_->tap().create_process_tap(description());
    ASSERT_TRUE(tap.ok()) << c.tap;
    const auto read = hw_->tap().tap_format(tap.value);
    EXPECT_EQ(read.status, 0);
    // The full size of the structure: an 8-byte sample rate and eight 4-byte fields.
    EXPECT_EQ(read.size, 40U);
    const auto& a = read.value;
    const auto& e = c.expected;
    EXPECT_EQ(a.mSampleRate, e.mSampleRate) << c.tap;
    EXPECT_EQ(a.mFormatID, e.mFormatID) << c.tap;
    EXPECT_EQ(a.mFormatFlags, e.mFormatFlags) << c.tap;
    EXPECT_EQ(a.mBytesPerPacket, e.mBytesPerPacket) << c.tap;
    EXPECT_EQ(a.mFramesPerPacket, e.mFramesPerPacket) << c.tap;
    EXPECT_EQ(a.mBytesPerFrame, e.mBytesPerFrame) << c.tap;
    EXPECT_EQ(a.mChannelsPerFrame, e.mChannelsPerFrame) << c.tap;
    EXPECT_EQ(a.mBitsPerChannel, e.mBitsPerChannel) << c.tap;
    // Each case creates a tap with the same uuid, so the old one is removed before the next round.
    EXPECT_EQ(hw_->tap().destroy_process_tap(tap.value), 0);
  }
}

// The two overrides touch different fields, which shows which one was in force: `asbd` alone gives
// 24 bits and 2 channels, and `asbd_second` alone gives 32 bits and 1 channel. Both together would
// give 24 and 1.
TEST_F(SimTapTest, SecondFormatReadUsesTheSecondOverride) {
  use_tap({{"asbd", {{"bits_per_channel", 24}}},
           {"asbd_second", {{"channels_per_frame", 1}}},
           {"format_status", 7},
           {"format_size", 32}});
  const auto tap = hw_->tap().create_process_tap(description());
  ASSERT_TRUE(tap.ok());
  const auto first = hw_->tap().tap_format(tap.value);
  // The injected status and size come with a filled-in value; the fault does not blank the format.
  EXPECT_EQ(first.status, 7);
  EXPECT_EQ(first.size, 32U);
  EXPECT_EQ(first.value.mBitsPerChannel, 24U);
  EXPECT_EQ(first.value.mChannelsPerFrame, 2U);
  // Reads twice, so the second override is shown to hold for the third read as well and not for
  // the second one alone.
  for (int i = 0; i < 2; ++i) {
    const auto later = hw_->tap().tap_format(tap.value);
    EXPECT_EQ(later.value.mBitsPerChannel, 32U);  // instead of `asbd`, not on top of it
    EXPECT_EQ(later.value.mChannelsPerFrame, 1U);
  }
  // The override count belongs to the tap: a new tap starts again.
  const auto other = hw_->tap().create_process_tap(description("TAP-2"));
  // The first tap has been read three times by now and is still alive, so a count shared between
  // taps would give 32 here.
  EXPECT_EQ(hw_->tap().tap_format(other.value).value.mBitsPerChannel, 24U);
  // No tap was created with this id.
  EXPECT_EQ(hw_->tap().tap_format(999).status, kAudioHardwareBadObjectError);
}

// Follows the sample time, the host time and the signal across calls. At 48000 Hz a buffer of 480
// frames lasts 10 ms, so call k starts at frame k * 480 and k * 10,000,000 ns after the first
// call: call 2 at frame 960 and 20,000,000 ns.
TEST_F(SimTapTest, InterleavedBuffersCarryTheSignalOnEveryChannel) {
  use_tap(
      {{"channels", 2}, {"buffer_frames", 480}, {"signal", {{"type", "sine"}, {"freq_hz", 1000}, {"amplitude", 0.5}}}});
  IoLog log;
  capture(log, 3);
  std::lock_guard lock(log.mutex);
  ASSERT_GE(log.calls.size(), 3U);
  const std::uint64_t first_host = log.calls[0].input_time.mHostTime;
  for (std::size_t k = 0; k < log.calls.size(); ++k) {
    const IoCall& call = log.calls[k];
    EXPECT_TRUE(call.inside_callback);
    EXPECT_TRUE(call.stamps_given);
    EXPECT_EQ(call.output_buffers, 0U);
    EXPECT_EQ(call.input_time.mFlags, kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid);
    EXPECT_EQ(call.input_time.mSampleTime, static_cast<double>(k * 480));
    // Host times are converted before subtracting, because a host clock tick need not be one
    // nanosecond.
    EXPECT_EQ(host_time_to_nanos(call.input_time.mHostTime) - host_time_to_nanos(first_host), k * 10'000'000);
    ASSERT_EQ(call.buffers.size(), 1U);
    EXPECT_EQ(call.buffers[0].mNumberChannels, 2U);
    // 480 frames of two 4-byte floats, 3840 bytes in all, which is why 960 values are expected
    // below.
    EXPECT_EQ(call.buffers[0].mDataByteSize, 480U * 2 * 4);
    ASSERT_EQ(call.data[0].size(), 960U);
    for (std::size_t i = 0; i < 480; ++i) {
      const double n = static_cast<double>(k * 480 + i);
      const auto expected = static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * n / 48000) * 0.5);
      // The tap delivers 32-bit floats, so the tolerance is far wider than the one used for F64
      // streams.
      EXPECT_NEAR(call.data[0][2 * i], expected, 1e-6);
      EXPECT_EQ(call.data[0][2 * i + 1], call.data[0][2 * i]);
    }
  }
}

// Each channel gets its own buffer of 256 * 4 = 1024 bytes with a channel count of 1, and all
// three hold the same signal.
TEST_F(SimTapTest, NonInterleavedBuffersOnePerChannel) {
  use_tap({{"channels", 3}, {"non_interleaved", true}, {"buffer_frames", 256}, {"signal", {{"type", "sine"}}}});
  IoLog log;
  capture(log, 2);
  std::lock_guard lock(log.mutex);
  for (const IoCall& call : log.calls) {
    ASSERT_EQ(call.buffers.size(), 3U);
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(call.buffers[c].mNumberChannels, 1U);
      EXPECT_EQ(call.buffers[c].mDataByteSize, 256U * 4);
      EXPECT_EQ(call.data[c], call.data[0]);
    }
    // Checks the second sample, because a sine starts at exactly 0. Without this, three silent
    // buffers would pass as equal.
    EXPECT_NE(call.data[0][1], 0.0F);
  }
}

TEST_F(SimTapTest, TimedFaultsHoldFromTheirStartOn) {
  // 10 ms buffers: the ones due at 10 and 20 ms are whole, every later one carries the fault.
  use_tap({{"buffer_frames", 480}, {"invalid_host_time_after_ms", 30}});
  {
    IoLog log;
    capture(log, 5);
    std::lock_guard lock(log.mutex);
    for (std::size_t k = 0; k < log.calls.size(); ++k) {
      // Call k is due at (k + 1) * 10 ms, when its last frame is complete. Call 1 is due at 20 ms
      // and is whole; call 2 is due at 30 ms, the very start of the fault, and already carries it.
      const bool valid = (log.calls[k].input_time.mFlags & kAudioTimeStampHostTimeValid) != 0;
      EXPECT_EQ(valid, k < 2) << k;
      // Only the time stamp is spoiled; the samples still arrive.
      EXPECT_FALSE(log.calls[k].data[0].empty());
    }
  }
  use_tap({{"buffer_frames", 480}, {"null_buffer_after_ms", 30}, {"non_interleaved", true}});
  {
    IoLog log;
    capture(log, 5);
    std::lock_guard lock(log.mutex);
    for (std::size_t k = 0; k < log.calls.size(); ++k) {
      const IoCall& call = log.calls[k];
      // Two channels are the tap's default, and the fault must take the data from both buffers.
      for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(call.data[c].empty(), k >= 2) << k;
        EXPECT_EQ(call.buffers[c].mDataByteSize, 480U * 4);  // sizes stay
      }
      // A null buffer leaves the host time valid, so the two faults do not mix.
      EXPECT_NE(call.input_time.mFlags & kAudioTimeStampHostTimeValid, 0U);
    }
  }
}

// With 5 ms calls on 2 ms buffers the proc runs nearly all the time, so a stop will most likely
// arrive during a call. It must wait for that call without blocking the format read the call
// makes.
TEST_F(SimTapTest, StopWaitsForTheRunningProcAndStartResumes) {
  use_tap({{"buffer_frames", 96}});  // 2 ms buffers
  IoLog log;
  log.delay = 5ms;
  log.hw = hw_.get();  // the proc calls into the hardware while it is being stopped
  const Opened o = open(log);
  // The id is known only after open(). It is set before the device starts, so the I/O thread does
  // not read it while it changes.
  log.tap = o.tap;
  ASSERT_EQ(hw_->tap().device_start(o.aggregate, o.proc), 0);
  EXPECT_EQ(hw_->tap().device_start(o.aggregate, o.proc), 0);  // already running
  ASSERT_TRUE(wait_until([&] { return log.count() >= 3; }));
  ASSERT_EQ(hw_->tap().device_stop(o.aggregate, o.proc), 0);
  EXPECT_FALSE(log.running.load());
  // Read after the stop returned, so it is the final count. The sleep that follows covers ten
  // buffer periods, in which a leftover call would raise it.
  const std::size_t stopped = log.count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.count(), stopped);

  ASSERT_EQ(hw_->tap().device_start(o.aggregate, o.proc), 0);
  // The log carries on over the restart, so the new calls are counted from `stopped`.
  ASSERT_TRUE(wait_until([&] { return log.count() >= stopped + 2; }));
  // Destroying the proc while it runs also waits for it.
  EXPECT_EQ(hw_->tap().destroy_io_proc_id(o.aggregate, o.proc), 0);
  EXPECT_FALSE(log.running.load());
  const std::size_t destroyed = log.count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.count(), destroyed);
  // The id is dead once its proc is destroyed. close() cannot be used from here, as its stop and
  // destroy calls expect a live proc, so the device and the tap are destroyed by hand.
  EXPECT_NE(hw_->tap().device_start(o.aggregate, o.proc), 0);
  EXPECT_EQ(hw_->tap().destroy_aggregate_device(o.aggregate), 0);
  EXPECT_EQ(hw_->tap().destroy_process_tap(o.tap), 0);
}

// The whole open-and-close sequence, stopping after a failed creation step; each call's status.
std::map<std::string, OSStatus> run_sequence(AudioBackend& hw, IoLog& log, ListenerLog& listener) {
  // Holds one entry per step that was reached. A missing key means that an earlier creation
  // failed, which is different from a status of 0.
  std::map<std::string, OSStatus> result;
  TapDescription d;
  d.uuid = "TAP-1";
  const auto tap = hw.tap().create_process_tap(d);
  result["create_tap"] = tap.status;
  if (!tap.ok()) return result;
  const auto aggregate =
      hw.tap().create_aggregate_device({{"uid", "AGG"}, {"taps", json::array({{{"uid", "TAP-1"}}})}});
  result["aggregate"] = aggregate.status;
  // A failed aggregate device skips everything built on it, but control still reaches the
  // destruction of the tap.
  if (aggregate.ok()) {
    const auto proc = hw.tap().create_io_proc_id(aggregate.value, &record_io, &log);
    result["io_proc"] = proc.status;
    if (proc.ok()) {
      result["start"] = hw.tap().device_start(aggregate.value, proc.value);
      // Added even when the start failed, so the listener's own calls are exercised in that case
      // too.
      result["add_listener"] = hw.tap().add_property_listener(tap.value, kFormatAddress, &record_listener, &listener);
      // Waits for a first call only when the device started; after a failed start none would come
      // and the wait would run to its timeout.
      if (result["start"] == 0) (void)wait_until([&] { return log.count() >= 1; });
      // Called whether or not the start worked: a caller that tears down after a failed start must
      // get 0 here.
      result["stop"] = hw.tap().device_stop(aggregate.value, proc.value);
      result["destroy_io_proc"] = hw.tap().destroy_io_proc_id(aggregate.value, proc.value);
      // Only a listener that was really added is removed, as removing an unknown one is an error
      // of its own.
      if (result["add_listener"] == 0) {
        result["remove_listener"] =
            hw.tap().remove_property_listener(tap.value, kFormatAddress, &record_listener, &listener);
      }
    }
    result["destroy_aggregate"] = hw.tap().destroy_aggregate_device(aggregate.value);
  }
  // Runs after a failed stop or destroy as well; one failing teardown step does not end the
  // sequence.
  result["destroy_tap"] = hw.tap().destroy_process_tap(tap.value);
  return result;
}

// Sets one fault key at a time and runs the whole sequence. The matching call must return the
// injected status and every other call that was reached must return 0. With `io_proc_status`, for
// example, the result holds the tap and aggregate steps but no start or stop.
TEST_F(SimTapTest, EachFaultKeyFailsItsCallAndTeardownStillStops) {
  struct Case {
    const char* key;
    const char* call;
  };
  const Case cases[] = {
      {"create_status", "create_tap"},
      {"aggregate_status", "aggregate"},
      {"io_proc_status", "io_proc"},
      {"start_status", "start"},
      {"add_listener_status", "add_listener"},
      {"stop_status", "stop"},
      {"destroy_io_proc_status", "destroy_io_proc"},
      {"remove_listener_status", "remove_listener"},
      {"destroy_aggregate_status", "destroy_aggregate"},
      {"destroy_tap_status", "destroy_tap"},
  };
  for (const auto& c : cases) {
    // Buffers of 1 ms and a format change at 5 ms keep both the proc and the listener due soon, so
    // one left running after the teardown would show within the sleep below.
    use_tap({{c.key, kNope}, {"buffer_frames", 48}, {"format_change_after_ms", 5}});
    // Kept alive for the process: a failed unregistration leaves the hardware holding it.
    auto* log = new IoLog;
    auto* listener = new ListenerLog;
    const auto result = run_sequence(*hw_, *log, *listener);
    for (const auto& [call, status] : result) {
      EXPECT_EQ(status, call == c.call ? kNope : 0) << c.key << ": " << call;
    }
    // The loop above checks only the steps present, so without this line a faulty step that was
    // never reached would pass.
    EXPECT_TRUE(result.contains(c.call)) << c.key;
    // Nothing runs after the teardown, failed or not.
    EXPECT_FALSE(log->running.load());
    // Both counts are read after the teardown has returned. The 15 ms that follow are longer than
    // the format change delay and cover fifteen buffers.
    const std::size_t calls = log->count();
    const std::size_t notifications = listener->count();
    std::this_thread::sleep_for(15ms);
    EXPECT_EQ(log->count(), calls) << c.key;
    EXPECT_EQ(listener->count(), notifications) << c.key;
    // The caller gives its memory up only when unregistering failed; the hardware keeps it reachable.
    if (std::string_view(c.key) != "destroy_io_proc_status") delete log;
    if (std::string_view(c.key) != "remove_listener_status") delete listener;
  }
}

// A creation can report success and still hand back the id 0, so a caller has to check the id as
// well as the status. The rest uses ids that were never issued or are already destroyed, each of
// which must give an error.
TEST_F(SimTapTest, NullIoProcIdAndMissingObjects) {
  use_tap({{"io_proc_null", true}});
  const auto tap = hw_->tap().create_process_tap(description());
  ASSERT_TRUE(tap.ok());
  // No tap with this uuid exists, so the device has nothing to attach to.
  const auto orphan = hw_->tap().create_aggregate_device(aggregate_description("OTHER"));
  EXPECT_EQ(orphan.status, kAudioHardwareBadObjectError);
  const auto aggregate = hw_->tap().create_aggregate_device(aggregate_description());
  ASSERT_TRUE(aggregate.ok());
  IoLog log;
  const auto proc = hw_->tap().create_io_proc_id(aggregate.value, &record_io, &log);
  EXPECT_EQ(proc.status, 0);
  EXPECT_EQ(proc.value, 0U);
  EXPECT_NE(hw_->tap().device_start(aggregate.value, 12345), 0);
  EXPECT_NE(hw_->tap().create_io_proc_id(777, &record_io, &log).status, 0);
  EXPECT_EQ(hw_->tap().destroy_aggregate_device(aggregate.value), 0);
  // A second destroy of the same id fails, so ids must be given up exactly once.
  EXPECT_NE(hw_->tap().destroy_aggregate_device(aggregate.value), 0);
  EXPECT_EQ(hw_->tap().destroy_process_tap(tap.value), 0);
  EXPECT_NE(hw_->tap().destroy_process_tap(tap.value), 0);
  // The same description worked above. It fails now because its tap has been destroyed.
  EXPECT_EQ(hw_->tap().create_aggregate_device(aggregate_description()).status, kAudioHardwareBadObjectError);
}

// The delay applies even though the creation then fails, and the call returns only after it: 60 ms
// is 60,000,000 ns on the host clock.
TEST_F(SimTapTest, TapCreationFailures) {
  use_tap({{"create_delay_ms", 60}, {"create_status", kNope}});
  const std::uint64_t before = host_time_now();
  EXPECT_EQ(hw_->tap().create_process_tap(description()).status, kNope);
  EXPECT_GE(host_time_now() - before, 60'000'000U);  // a stuck service blocks the caller

  use_tap({{"signal", {{"type", "wav"}, {"path", "missing.wav"}}}});
  // A signal file that cannot be read is reported when the tap is created, not later from the I/O
  // thread.
  EXPECT_NE(hw_->tap().create_process_tap(description()).status, 0);
  file_.write_text("{not json");
  // A scenario that does not parse comes back as a failed status too, not as an exception through
  // the tap call.
  EXPECT_NE(hw_->tap().create_process_tap(description()).status, 0);
}

TEST_F(SimTapTest, FormatListenerFiresOnceUnlessRemovedFirst) {
  use_tap({{"format_change_after_ms", 20}});
  const auto tap = hw_->tap().create_process_tap(description());
  ASSERT_TRUE(tap.ok());
  ListenerLog fired;
  ASSERT_EQ(hw_->tap().add_property_listener(tap.value, kFormatAddress, &record_listener, &fired), 0);
  ASSERT_TRUE(wait_until([&] { return fired.count() >= 1; }));
  // Longer than the 20 ms delay itself, so a change that repeated would have been seen by now.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lock(fired.mutex);
    // Exactly one entry, and it names the tap the listener was added to.
    ASSERT_EQ(fired.objects, std::vector<AudioObjectID>{tap.value});
    ASSERT_EQ(fired.addresses[0].size(), 1U);
    EXPECT_EQ(fired.addresses[0][0].mSelector, kAudioTapPropertyFormat);
    EXPECT_EQ(fired.addresses[0][0].mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(fired.addresses[0][0].mElement, kAudioObjectPropertyElementMain);
    EXPECT_TRUE(fired.inside_callback);
  }
  // Firing does not unregister: the listener is still known and can be removed once. The second
  // removal finds nothing and fails.
  EXPECT_EQ(hw_->tap().remove_property_listener(tap.value, kFormatAddress, &record_listener, &fired), 0);
  EXPECT_NE(hw_->tap().remove_property_listener(tap.value, kFormatAddress, &record_listener, &fired), 0);

  use_tap({{"format_change_after_ms", 40}});
  const auto second = hw_->tap().create_process_tap(description("TAP-2"));
  ListenerLog removed;
  ListenerLog other_property;
  ListenerLog kept;  // added last: once it has fired, the removed one's moment has passed too
  // Another property of the same tap, to show that a format change reaches only the listeners
  // registered for the format.
  const AudioObjectPropertyAddress name_address{kAudioObjectPropertyName};
  ASSERT_EQ(hw_->tap().add_property_listener(second.value, kFormatAddress, &record_listener, &removed), 0);
  ASSERT_EQ(hw_->tap().add_property_listener(second.value, name_address, &record_listener, &other_property), 0);
  ASSERT_EQ(hw_->tap().add_property_listener(second.value, kFormatAddress, &record_listener, &kept), 0);
  // `removed` and `kept` share the object, address and function and differ only in their client
  // data, so the removal has to match on that too. It must also happen within the 40 ms before the
  // change.
  EXPECT_EQ(hw_->tap().remove_property_listener(second.value, kFormatAddress, &record_listener, &removed), 0);
  ASSERT_TRUE(wait_until([&] { return kept.count() >= 1; }));
  EXPECT_EQ(removed.count(), 0U);
  EXPECT_EQ(other_property.count(), 0U);
  // The logs are locals of this test while `hw_` lives on in the fixture, so every remaining
  // listener is taken off before they go out of scope.
  EXPECT_EQ(hw_->tap().remove_property_listener(second.value, kFormatAddress, &record_listener, &kept), 0);
  EXPECT_EQ(hw_->tap().remove_property_listener(second.value, name_address, &record_listener, &other_property), 0);
  EXPECT_NE(hw_->tap().add_property_listener(999, kFormatAddress, &record_listener, &removed), 0);
}

TEST_F(SimTapTest, CallsAndDescriptionsAreRecorded) {
  use_tap({{"buffer_frames", 48}});
  // The log of calls is process-wide, so entries left by earlier tests have to go before an exact
  // comparison.
  sim::clear_calls();
  IoLog log;
  ListenerLog listener;
  const auto result = run_sequence(*hw_, log, listener);
  for (const auto& [call, status] : result) EXPECT_EQ(status, 0) << call;
  // The order is compared as well as the names. No format read appears, because `log.hw` is null
  // here and the proc does not call the hardware.
  EXPECT_EQ(sim::calls(), (std::vector<std::string>{
                              "AudioHardwareCreateProcessTap",
                              "AudioHardwareCreateAggregateDevice",
                              "AudioDeviceCreateIOProcID",
                              "AudioDeviceStart",
                              "AudioObjectAddPropertyListener",
                              "AudioDeviceStop",
                              "AudioDeviceDestroyIOProcID",
                              "AudioObjectRemovePropertyListener",
                              "AudioHardwareDestroyAggregateDevice",
                              "AudioHardwareDestroyProcessTap",
                          }));
  // Starts a second, shorter log, so the creation calls below are compared on their own.
  sim::clear_calls();
  const auto tap = hw_->tap().create_process_tap(description("TAP-9"));
  (void)hw_->tap().tap_format(tap.value);
  (void)hw_->tap().create_aggregate_device(aggregate_description("TAP-9"));
  // Reading the format is logged with the property's name, which keeps it apart from reads of
  // other properties.
  EXPECT_EQ(sim::calls(), (std::vector<std::string>{"AudioHardwareCreateProcessTap",
                                                    "AudioObjectGetPropertyData(kAudioTapPropertyFormat)",
                                                    "AudioHardwareCreateAggregateDevice"}));
  const TapDescription d = sim::last_tap_description();
  EXPECT_EQ(d.uuid, "TAP-9");
  EXPECT_EQ(d.name, "tesk-cleanroom-tap-TAP-9");
  EXPECT_EQ(d.exclude_processes, std::vector<AudioObjectID>{4242});
  EXPECT_TRUE(d.is_private);
  // description() never sets this field, so true is the default of TapDescription carried through
  // unchanged.
  EXPECT_TRUE(d.mono_global);
  // The whole JSON value is compared, so a key that was added, dropped or changed on the way would
  // fail here.
  EXPECT_EQ(sim::last_aggregate_description(), aggregate_description("TAP-9"));
}

}  // namespace
}  // namespace tesk::platform
