/*
 * Checks a SystemCapture from open() to destruction, mostly against simulated hardware. A test
 * describes the hardware as a JSON scenario, opens a capture on it, and then compares two things
 * with what it expects: the log of sound system calls, and the chunks, errors and drop counts that
 * come out of the capture. The scenario and the call log are shared by the whole binary, so a test
 * sets its scenario before it opens and clears the log just before the calls it wants to see. One
 * test feeds the ring directly without a stream, and another also tries the PulseAudio backend.
 */
#include "system_audio/system_capture.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core_audio/os_status.h"
#include "platform/pulse/pulse_capture.h"
#include "platform/sim/sim_observer.h"
#include "testing/sim_hardware.h"

namespace tesk_system_audio_cleanroom {
using tesk::core_audio::status_error;
namespace {

using nlohmann::json;
using tesk::testing::wait_until;
namespace sim = tesk::platform::sim;

// The simulated hardware of this test binary; each test sets the scenario it needs.
tesk::testing::SimHardware& hardware() {
  // Built on the first call and kept until the process ends, so the tests share one instance and a
  // capture's backend outlives it.
  static tesk::testing::SimHardware sim;
  return sim;
}

void set_scenario(const json& scenario) { hardware().set(scenario); }

// Compared element by element, so the order counts: the device stops before its callback is
// destroyed, and the aggregate goes before the tap it lists.
const std::vector<std::string> kFullTeardown = {
    "AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioObjectRemovePropertyListener",
    "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"};

// Opens a capture on a scenario whose tap has `tap` keys; calls() then starts empty.
tesk::Result<SystemCapture> open_with(json tap, json top = json::object()) {
  top["tap"] = std::move(tap);
  // emplace() adds the empty list only when the key is absent, so devices given in `top` are kept,
  // while a "tap" key in `top` is overwritten above.
  top.emplace("devices", json::array());
  set_scenario(top);
  sim::clear_calls();
  return SystemCapture::open(hardware().capture());
}

// The calls made after the last one named `after` (all calls when absent).
std::vector<std::string> calls_after(const std::string& after) {
  const auto all = sim::calls();
  auto it = std::find(all.rbegin(), all.rend(), after);
  // The base() of a reverse iterator points one past the element found. With calls A, B, C and
  // `after` = B it points at C, so the result is just C.
  return {it == all.rend() ? all.begin() : it.base(), all.end()};
}

// The ring, fed directly as a stream does: a full ring drops whole pieces and counts their frames.
TEST(SystemRing, FullRingDropsThePieceAndCountsItsFrames) {
  // About 525 kB on the stack: 32 slots of 4096 floats each, plus their counts and stamps.
  SystemShared shared;
  std::vector<float> stereo(2 * 5000, 0.1F);
  const auto feed = [&](std::size_t frames) {
    tesk::platform::CaptureBuffer buffer;
    buffer.samples = stereo.data();
    buffer.frames = frames;
    buffer.channels = 2;
    buffer.sample_rate = 48000;
    buffer.capture_nanos = 1'000'000;
    shared.on_buffer(buffer);
  };
  // Adding 32 before subtracting keeps the difference from going below zero. With write_index at 0
  // and read_index at 1 it gives (0 + 32 - 1) % 32 = 31.
  const auto waiting = [&] { return (shared.write_index.load() + kRingSlots - shared.read_index.load()) % kRingSlots; };
  // 31 is the most the ring can hold. With all 32 slots filled the two indexes would agree modulo
  // 32, which is how an empty ring looks.
  for (int i = 0; i < 31; ++i) feed(100);
  EXPECT_EQ(waiting(), 31U);
  EXPECT_EQ(shared.dropped.load(), 0U);
  feed(100);
  EXPECT_EQ(waiting(), 31U);
  EXPECT_EQ(shared.dropped.load(), 100U);
  // A buffer of two pieces when one slot is free: the first is kept, the second dropped.
  shared.read_index.store(1);
  feed(5000);
  EXPECT_EQ(waiting(), 31U);
  // 5000 frames split into 4096 and 904. The first piece takes the slot just freed, and the 904
  // are added to the 100 lost before.
  EXPECT_EQ(shared.dropped.load(), 100U + 904U);
  // Slot 0 still holds the first feed, since the last piece went into slot 31. The mean of two
  // samples of 0.1 is 0.1, where a plain sum would give 0.2.
  EXPECT_FLOAT_EQ(shared.ring[0].samples[0], 0.1F);  // mixed to mono
}

TEST(SystemCaptureOpen, CreatesAPrivateTapAndAggregateAndDeliversPieces) {
  // 441 frames at 44100 Hz last 10 ms, which is also one period of the 100 Hz sine. Each callback
  // therefore fills one piece, and each piece spans a whole period.
  auto capture = open_with({{"sample_rate", 44100},
                            {"channels", 2},
                            {"buffer_frames", 441},
                            {"signal", {{"type", "sine"}, {"freq_hz", 100}, {"amplitude", 0.5}}}});
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(capture->sample_rate(), 44100U);
  // The process lookup comes first because the tap's description needs its result. The format is
  // read a second time after the listener is added, so a change between the first read and the
  // listener is still noticed.
  EXPECT_EQ(sim::calls(),
            (std::vector<std::string>{
                "AudioObjectGetPropertyData(kAudioHardwarePropertyTranslatePIDToProcessObject)",
                "AudioHardwareCreateProcessTap", "AudioObjectGetPropertyData(kAudioTapPropertyFormat)",
                "AudioHardwareCreateAggregateDevice", "AudioDeviceCreateIOProcID", "AudioDeviceStart",
                "AudioObjectAddPropertyListener", "AudioObjectGetPropertyData(kAudioTapPropertyFormat)"}));

  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  const auto tap = sim::last_tap_description();
  EXPECT_TRUE(std::regex_match(tap.uuid, uuid)) << tap.uuid;
  EXPECT_EQ(tap.name, "tesk-cleanroom-tap-" + tap.uuid);
  EXPECT_TRUE(tap.is_private);
  EXPECT_TRUE(tap.mono_global);
  // Holds the object that the process lookup gave, which keeps this process's own sound out of the
  // capture.
  EXPECT_EQ(tap.exclude_processes, std::vector<tesk::platform::AudioObjectID>{4242});

  const json aggregate = sim::last_aggregate_description();
  const std::string uid = aggregate.at("uid");
  EXPECT_TRUE(std::regex_match(uid, uuid)) << uid;
  EXPECT_NE(uid, tap.uuid);
  // The whole object is compared, so an extra key fails as well as a missing one. The entry in
  // "taps" must carry the tap's own uid, as that is what ties the aggregate to the tap.
  EXPECT_EQ(aggregate, (json{{"uid", uid},
                             {"name", "tesk-cleanroom-aggregate-" + uid},
                             {"private", 1},
                             {"taps", {{{"uid", tap.uuid}}}},
                             {"tapautostart", 0}}));

  std::vector<SystemChunk> chunks;
  // The chunks gathered by earlier polls are kept, so the wait ends once four have arrived in
  // total, however they are spread over the polls.
  ASSERT_TRUE(wait_until([&] {
    while (auto c = capture->pop_chunk()) chunks.push_back(std::move(*c));
    return chunks.size() >= 4;
  }));
  float peak = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].samples.size(), 441U);
    EXPECT_EQ(chunks[i].sample_rate, 44100U);
    for (float s : chunks[i].samples) peak = std::max(peak, std::abs(s));
    if (i > 0) {
      // 441 / 44100 s is 10,000,000 ns, and the stamps must step by exactly that, without rounding
      // drift.
      EXPECT_EQ(chunks[i].captured_host_nanos - chunks[i - 1].captured_host_nanos, 10'000'000U);
    }
  }
  EXPECT_NEAR(peak, 0.5F, 0.01F);
  EXPECT_EQ(capture->take_error(), std::nullopt);
  EXPECT_EQ(capture->take_dropped(), 0U);

  sim::clear_calls();
  ASSERT_TRUE(capture->stop());
  EXPECT_EQ(sim::calls(), kFullTeardown);
  // A second stop leaves the hardware alone.
  ASSERT_TRUE(capture->stop());
  EXPECT_EQ(sim::calls(), kFullTeardown);
}

TEST(SystemCaptureOpen, OwnProcessIsExcludedOnlyWhenTheLookupGivesOneObject) {
  // Three ways to get no usable object: the lookup fails, it answers with object 0, or it returns
  // 8 bytes where an object ID has 4. None of them may make open() fail; the tap then just
  // excludes nothing.
  const json lookups[] = {{{"pid_translation", false}}, {{"pid_object", 0}}, {{"pid_object_size", 8}}};
  for (const auto& lookup : lookups) {
    json top = lookup;
    auto capture = open_with(json::object(), top);
    ASSERT_TRUE(capture) << lookup;
    EXPECT_TRUE(sim::last_tap_description().exclude_processes.empty()) << lookup;
  }
}

TEST(SystemCaptureOpen, VersionCheck) {
  // "15" is refused although 15 is above 14.4, because it has no minor part, while "15.0" passes.
  // A null version makes reading it fail, which gives a different message. A null error marks the
  // versions that must open.
  const std::pair<json, const char*> versions[] = {
      {"14.3.1", "macOS 14.4 or newer is required (running 14.3.1)"},
      {"14.4", nullptr},
      {"15", "macOS 14.4 or newer is required (running 15)"},
      {"15.0", nullptr},
      {nullptr, "read macOS version"},
  };
  for (const auto& [version, error] : versions) {
    auto capture = open_with(json::object(), {{"os_version", version}});
    if (error == nullptr) {
      EXPECT_TRUE(capture) << version;
      continue;
    }
    ASSERT_FALSE(capture) << version;
    EXPECT_EQ(capture.error().message(), error);
    // The version is checked before the first call to the sound system, so a refusal leaves
    // nothing to tear down.
    EXPECT_TRUE(sim::calls().empty()) << version;
  }
}

TEST(SystemCaptureOpen, FailuresTearDownWhatWasCreated) {
  struct Case {
    json tap;
    std::string error;
    std::vector<std::string> teardown;  // calls after the failing one
  };
  // The cases follow the order of the steps in open(), so the teardown grows as more has been
  // created. A failed start still stops the device and destroys its callback. The listener is
  // removed only in the last two cases, where adding it had succeeded. Statuses whose bytes are
  // printable appear as text too: 1852797029 is 0x6E6F7065, 'nope'.
  const Case cases[] = {
      {{{"create_status", 1852797029}}, "AudioHardwareCreateProcessTap failed with OSStatus 1852797029 ('nope')", {}},
      {{{"format_status", 560947818}},
       "AudioObjectGetPropertyData failed with OSStatus 560947818 ('!obj')",
       {"AudioHardwareDestroyProcessTap"}},
      {{{"format_size", 36}},
       "AudioObjectGetPropertyData returned 36 bytes, expected 40",
       {"AudioHardwareDestroyProcessTap"}},
      {{{"asbd", {{"bits_per_channel", 16}}}}, "unsupported tap PCM format", {"AudioHardwareDestroyProcessTap"}},
      {{{"aggregate_status", -50}},
       "AudioHardwareCreateAggregateDevice failed with OSStatus -50 (non-FourCC)",
       {"AudioHardwareDestroyProcessTap"}},
      {{{"io_proc_status", 1852797029}},
       "AudioDeviceCreateIOProcID failed with OSStatus 1852797029 ('nope')",
       {"AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}},
      {{{"io_proc_null", true}},
       "AudioDeviceCreateIOProcID returned a null IOProc ID",
       {"AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}},
      {{{"start_status", 1937010544}},
       "AudioDeviceStart failed with OSStatus 1937010544 ('stop')",
       {"AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
        "AudioHardwareDestroyProcessTap"}},
      {{{"add_listener_status", 2003332927}},
       "AudioObjectAddPropertyListener(kAudioTapPropertyFormat) failed with OSStatus 2003332927 ('who?')",
       {"AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
        "AudioHardwareDestroyProcessTap"}},
      {{{"asbd_second", {{"sample_rate", 44100}}}},
       "system audio format changed while capture was starting",
       kFullTeardown},
      {{{"asbd_second", {{"format_flags", 1}}}}, "unsupported tap PCM format", kFullTeardown},
  };
  for (const auto& c : cases) {
    auto capture = open_with(c.tap);
    ASSERT_FALSE(capture) << c.tap;
    EXPECT_EQ(capture.error().message(), c.error);
    const auto all = sim::calls();
    // Everything after the last call that created or read something is teardown.
    std::vector<std::string> teardown;
    for (const auto& call : all) {
      // Teardown is picked out by name. The calls that create, read, start or add contain none of
      // these words, so what remains is the undoing, in the order it ran.
      if (call.find("Destroy") != std::string::npos || call.find("Stop") != std::string::npos ||
          call.find("Remove") != std::string::npos) {
        teardown.push_back(call);
      }
    }
    EXPECT_EQ(teardown, c.teardown) << c.tap;
  }
}

TEST(SystemCaptureOpen, ReasonOfARejectedFormatIsItsCause) {
  auto capture = open_with({{"asbd", {{"format_id", 1633772320}}}});
  ASSERT_FALSE(capture);
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(capture.error().cause(), nullptr);
  EXPECT_EQ(capture.error().cause()->message(), "format is not linear PCM");
}

// A backend that fails for a reason of its own: on the simulated hardware (a scenario signal it
// cannot open) the message is the call and its status as always, with the reason as the cause;
// the PulseAudio backend (a sound server it cannot reach) says so itself.
TEST(SystemCaptureOpen, BackendsOwnReasonIsTheCause) {
  const std::string create_failed =
      status_error("AudioHardwareCreateProcessTap", tesk::platform::kAudioHardwareUnspecifiedError).message();

  auto sim_capture = open_with({{"signal", {{"type", "wav"}, {"path", "/nonexistent-tesk-test/tap.wav"}}}});
  ASSERT_FALSE(sim_capture);
  EXPECT_EQ(sim_capture.error().message(), create_failed);
  ASSERT_NE(sim_capture.error().cause(), nullptr);
  EXPECT_NE(sim_capture.error().cause()->message().find("/nonexistent-tesk-test/tap.wav"), std::string::npos)
      << sim_capture.error().chain();

#if defined(__SANITIZE_THREAD__)
  // libpulse is not built for ThreadSanitizer, which then cannot see its locks and reports races
  // inside it; the PulseAudio half runs in the other builds.
  GTEST_SKIP() << "the PulseAudio backend is not checked under ThreadSanitizer";
#endif
  // The socket path does not exist, so connecting fails without a sound server. The backend is a
  // local declared before the capture because open() requires it to outlive the capture.
  const auto pulse = tesk::platform::pulse::make_pulse_capture("unix:/nonexistent-tesk-test/pulse/native");
  auto pulse_capture = SystemCapture::open(*pulse);
  ASSERT_FALSE(pulse_capture);
  // Only the start of the message is compared, as the rest is the reason for this particular
  // connection failure.
  EXPECT_TRUE(pulse_capture.error().message().starts_with("could not connect to PulseAudio: "))
      << pulse_capture.error().chain();
}

TEST(SystemCaptureRun, NonInterleavedTapAndLargeCallbacks) {
  // One callback of 10000 frames is larger than two slots and must be cut into 4096 + 4096 + 1808.
  // At 100000 Hz a frame lasts exactly 10,000 ns, so the stamps below come out whole.
  auto capture =
      open_with({{"channels", 3}, {"non_interleaved", true}, {"buffer_frames", 10000}, {"sample_rate", 100000}});
  ASSERT_TRUE(capture) << capture.error().message();
  std::vector<SystemChunk> chunks;
  ASSERT_TRUE(wait_until([&] {
    while (auto c = capture->pop_chunk()) chunks.push_back(std::move(*c));
    return chunks.size() >= 3;
  }));
  EXPECT_EQ(chunks[0].samples.size(), 4096U);
  EXPECT_EQ(chunks[1].samples.size(), 4096U);
  EXPECT_EQ(chunks[2].samples.size(), 1808U);
  // Each piece is stamped with the time of its own first frame, not that of the callback: 4096
  // frames later is 40,960,000 ns, and 8192 frames later is 81,920,000 ns.
  EXPECT_EQ(chunks[1].captured_host_nanos - chunks[0].captured_host_nanos, 40'960'000U);
  EXPECT_EQ(chunks[2].captured_host_nanos - chunks[0].captured_host_nanos, 81'920'000U);
  EXPECT_EQ(capture->take_error(), std::nullopt);
}

TEST(SystemCaptureRun, CallbackProblemsArriveThroughTakeError) {
  struct Case {
    json tap;
    std::string error;
  };
  // The problems start 30 ms in, when open() has already succeeded, so polling is the only way to
  // learn of them.
  const Case cases[] = {
      {{{"format_change_after_ms", 30}}, "System audio format changed during recording; start a new recording"},
      {{{"invalid_host_time_after_ms", 30}}, "CoreAudio input timestamp did not contain valid host time"},
      {{{"null_buffer_after_ms", 30}}, "CoreAudio supplied a null input buffer"},
  };
  for (const auto& c : cases) {
    auto capture = open_with(c.tap);
    ASSERT_TRUE(capture) << c.tap;
    std::optional<std::string> error;
    ASSERT_TRUE(wait_until([&] {
      while (capture->pop_chunk()) {
      }
      // take_error() hands the message over once, so it has to be stored by the same poll that
      // finds it.
      return (error = capture->take_error()).has_value();
    })) << c.tap;
    EXPECT_EQ(*error, c.error);
  }
}

TEST(SystemCaptureRun, FormatChangeStopsThePieces) {
  auto capture = open_with({{"format_change_after_ms", 20}, {"buffer_frames", 240}});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(wait_until([&] { return capture->take_error().has_value(); }));
  while (capture->pop_chunk()) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a window in which nothing may arrive
  EXPECT_EQ(capture->pop_chunk(), std::nullopt);
  // After the failure, pieces must neither be queued nor counted as lost.
  EXPECT_EQ(capture->take_dropped(), 0U);
}

TEST(SystemCaptureRun, UnpoppedRingCountsDrops) {
  auto capture = open_with({{"buffer_frames", 48}});  // 1 ms a callback: 31 slots fill in 31 ms
  ASSERT_TRUE(capture);
  std::uint64_t dropped = 0;
  // take_dropped() resets the counter, so the results are added up across polls.
  ASSERT_TRUE(wait_until([&] { return (dropped += capture->take_dropped()) > 0; }));
  // A callback of 48 frames is a single piece, and a piece is lost whole or not at all.
  EXPECT_EQ(dropped % 48, 0U);
  int waiting = 0;
  while (capture->pop_chunk()) ++waiting;
  EXPECT_GE(waiting, 31);  // the full ring, plus whatever arrived while popping
}

TEST(SystemCaptureStop, JoinsTeardownErrorsAndKeepsStateTheCallbacksMayStillUse) {
  // The first and last teardown steps fail, so the joined message also shows that the first
  // failure did not end the teardown.
  auto capture = open_with({{"stop_status", 1937010544}, {"destroy_tap_status", -50}});
  ASSERT_TRUE(capture);
  const auto stopped = capture->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "AudioDeviceStop failed with OSStatus 1937010544 ('stop'); "
            "AudioHardwareDestroyProcessTap failed with OSStatus -50 (non-FourCC)");
  // The teardown is tried once; a later stop() succeeds even though the first one failed.
  EXPECT_TRUE(capture->stop());

  for (const char* key : {"destroy_io_proc_status", "remove_listener_status"}) {
    auto leaky = open_with({{key, 560947818}, {"buffer_frames", 48}});
    ASSERT_TRUE(leaky) << key;
    // Nothing is popped, so once pieces are dropped the ring is full.
    ASSERT_TRUE(wait_until([&] { return leaky->take_dropped() > 0; })) << key;
    const auto result = leaky->stop();
    ASSERT_FALSE(result) << key;
    // The full teardown has five calls, so four follow the stop of the device, including the one
    // that fails here.
    EXPECT_EQ(calls_after("AudioDeviceStop").size(), 4U) << key;  // the teardown still ran to the end
    // What was queued can still be popped; the ring outlives the capture, since the hardware may
    // still call into the stream.
    int popped = 0;
    while (leaky->pop_chunk()) ++popped;
    EXPECT_GE(popped, 31) << key;
  }
}

TEST(SystemCaptureStop, PiecesQueuedBeforeStopCanStillBePopped) {
  auto capture = open_with({{"buffer_frames", 240}});
  ASSERT_TRUE(capture);
  // Nothing is popped, so once pieces are dropped the ring holds all it can: 31 of its 32 slots.
  ASSERT_TRUE(wait_until([&] { return capture->take_dropped() > 0; }));
  ASSERT_TRUE(capture->stop());
  int popped = 0;
  while (capture->pop_chunk()) ++popped;
  // Exactly 31, not at least 31: the stream has stopped, so nothing refills the ring while it is
  // being emptied.
  EXPECT_EQ(popped, 31);
}

TEST(SystemCaptureStop, DestructionStopsAndMovedFromObjectsDoNothing) {
  {
    auto capture = open_with(json::object());
    ASSERT_TRUE(capture);
    // Leaves `capture` holding an object with null pointers, whose destructor also runs at the end
    // of this block, after that of `moved`.
    SystemCapture moved = std::move(*capture);
    sim::clear_calls();
  }
  // One teardown, not two: the moved-from object made no calls.
  EXPECT_EQ(sim::calls(), kFullTeardown);
}

TEST(SystemCaptureRun, OpensAndCountsDrops) {
  // 16 frames a callback, one piece each; nobody pops, so after 31 pieces the ring is full.
  set_scenario({{"tap", {{"sample_rate", 16000}, {"buffer_frames", 16}}}});
  auto capture = SystemCapture::open(hardware().capture());
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(capture->sample_rate(), 16000U);
  std::uint64_t dropped = 0;
  // Waits for at least three lost pieces, 48 frames, adding up because each call resets the
  // counter.
  ASSERT_TRUE(wait_until([&] { return (dropped += capture->take_dropped()) >= 3 * 16; }));
  EXPECT_EQ(dropped % 16, 0U) << "whole pieces are dropped";
  ASSERT_TRUE(capture->stop());
  dropped += capture->take_dropped();      // those lost since, up to the stop
  EXPECT_EQ(capture->take_dropped(), 0U);  // and none after it
  int kept = 0;
  while (const auto chunk = capture->pop_chunk()) {
    EXPECT_EQ(chunk->samples.size(), 16U);
    ++kept;
  }
  // The oldest 31 pieces stay, since a full ring refuses new pieces instead of overwriting waiting
  // ones.
  EXPECT_EQ(kept, 31);
  // Checked again because the total now includes the losses collected after the stop.
  EXPECT_EQ(dropped % 16, 0U);
}

}  // namespace
}  // namespace tesk_system_audio_cleanroom
