// The backend against a sound server (the fake one in this folder, reached through the real
// libpulse client): the input list, microphone streams, system audio, and the server changing
// under them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/pulse_capture.h"
#include "platform/pulse/testing/fake_pulse_server.h"
#include "platform/pulse/testing/recording_sink.h"
#include "testing/wait.h"

namespace tesk::platform::pulse {
namespace {

using namespace std::chrono_literals;
using tesk::testing::wait_until;
using testing::BufferShape;
using testing::FakeDevice;
using testing::FakePulseServer;
using testing::kCommandCreateRecordStream;
using testing::kCommandDeleteRecordStream;
using testing::kCommandMoveSourceOutput;
using testing::RecordingSink;

// These are the server's identifiers. open_input() goes by the display name instead, which falls
// back to the identifier when a source has no description, so kBuiltIn is the one microphone here
// that opens under its own constant.
const std::string kMic = "alsa_input.usb-headset";
const std::string kBuiltIn = "alsa_input.pci-analog";
const std::string kFilter = "noise_suppressed_source";
const std::string kSpeakers = "alsa_output.pci-analog";
const std::string kHeadphones = "bluez_output.headphones";

// Compared with == below, which works because 0.25 is a power of two: on a 16-bit scale of 32768
// it is exactly 8192, so it survives the conversion to float without rounding.
constexpr float kLevel = 0.25F;  // the fake's default level for every device
// The channel count comes first here and the rate second, the reverse of the sample specs below,
// which go format, rate, channels.
constexpr BufferShape kMicShape{1, 48000};
constexpr BufferShape kBuiltInShape{2, 44100};
constexpr BufferShape kSystemShape{2, 48000};  // the speakers' own channels

// GoogleTest builds a new fixture for each test, so every test starts with its own server, these
// devices and command counts at zero. A test may therefore expect an exact count such as one
// created stream.
class PulseWithFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.add_source(FakeDevice{
        kMic, "USB Headset", {PA_SAMPLE_S16NE, 48000, 1}, {{"device.bus", "usb"}, {"device.class", "sound"}}, true});
    // No description: listed under the server's name.
    server_.add_source(FakeDevice{kBuiltIn, "", {PA_SAMPLE_S24NE, 44100, 2}, {{"device.bus", "pci"}}, true});
    // Adding a sink also adds its monitor as a source. Placed between the built-in microphone and
    // the filter, it comes third in the input list, which makes four inputs from three
    // add_source() calls.
    server_.add_sink(FakeDevice{kSpeakers, "Speakers", {PA_SAMPLE_FLOAT32NE, 48000, 2}, {{"device.bus", "pci"}}, true});
    server_.add_source(
        FakeDevice{kFilter, "Noise Suppressed", {PA_SAMPLE_FLOAT32NE, 48000, 1}, {{"device.class", "filter"}}, false});
    server_.set_default_source(kMic);
    server_.set_default_sink(kSpeakers);
    backend_ = make_pulse_capture(server_.address());
  }

  // Declared before the backend so that it is destroyed after it: members go in reverse order, and
  // the backend's connection closes while the server still exists.
  FakePulseServer server_;
  std::unique_ptr<CaptureBackend> backend_;
};

// ---- the input list and defaults ----

TEST_F(PulseWithFakeServer, InputsAreEverySourceWithItsNameDefaultAndVirtualFlag) {
  const auto devices = backend_->input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  // The server's order; the speakers' monitor was added with them.
  EXPECT_EQ(*devices, (std::vector<CaptureDevice>{
                          {"USB Headset", true, false},
                          {kBuiltIn, false, false},
                          {"Monitor of Speakers", false, true},
                          {"Noise Suppressed", false, true},
                      }));
  const auto output = backend_->default_output_name();
  ASSERT_TRUE(output.ok()) << output.error().chain();
  EXPECT_EQ(*output, "Speakers");
}

// Changes both defaults on the server between two calls on the same backend, so an answer kept
// from the first call would show up as wrong in the second.
TEST_F(PulseWithFakeServer, DefaultsAreAskedAfreshEachTime) {
  // Its result is not looked at beyond success. The call is here so that the backend has already
  // connected and asked once before the defaults change.
  ASSERT_TRUE(backend_->input_devices().ok());
  server_.add_sink(
      FakeDevice{kHeadphones, "Headphones", {PA_SAMPLE_FLOAT32NE, 48000, 2}, {{"device.bus", "bluetooth"}}, true});
  server_.set_default_source(kBuiltIn);
  server_.set_default_sink(kHeadphones);

  const auto devices = backend_->input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  // Collects all flagged names instead of stopping at the first, so the comparison also fails if
  // the old default kept its flag beside the new one.
  std::vector<std::string> defaults;
  for (const CaptureDevice& device : *devices) {
    if (device.is_default) defaults.push_back(device.name);
  }
  EXPECT_EQ(defaults, std::vector<std::string>{kBuiltIn});
  EXPECT_EQ(backend_->default_output_name().value(), "Headphones");
}

TEST_F(PulseWithFakeServer, WithoutADefaultSinkThereIsNoOutputToRecord) {
  server_.set_default_sink("");
  const auto output = backend_->default_output_name();
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().message(), "PulseAudio has no default sink");
  RecordingSink sink{kSystemShape};
  // The name query and the opening fail with different texts, the second ending in "to record", so
  // each is compared whole.
  const auto stream = backend_->open_system_audio(sink);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), "PulseAudio has no default sink to record");
}

// ---- microphone streams ----

TEST_F(PulseWithFakeServer, MicrophoneDeliversOnlyBetweenStartAndStop) {
  // The sink is declared before the stream in these tests because the stream calls into it by
  // reference. Locals are destroyed in reverse order, so the stream has ended its calls before the
  // sink goes.
  RecordingSink sink{kMicShape};
  auto stream = backend_->open_input("USB Headset", sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  EXPECT_EQ((*stream)->sample_rate(), 48000U) << "known from the moment it is open";
  // At the server's 10 ms period this is time for about six buffers, enough for one to slip
  // through if the stream were not created corked or if delivery did not wait for running_.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink.buffers(), 0) << "an opened stream stays stopped until start()";

  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 5; }));
  ASSERT_TRUE((*stream)->stop().ok());
  // Read after stop() has returned, since buffers may still arrive up to that moment. Only an
  // increase from here on counts as a late one.
  const int after_stop = sink.buffers();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink.buffers(), after_stop) << "a buffer arrived after stop() returned";
  EXPECT_TRUE((*stream)->stop().ok()) << "a second stop() is harmless";
  EXPECT_FALSE((*stream)->start().ok()) << "stop() is for good";
  // The server handles the deletion on its own time, so the count is waited for and not read at
  // once.
  EXPECT_TRUE(wait_until([&] { return server_.count(kCommandDeleteRecordStream) == 1; }))
      << "stop() lets go of the server's record stream";

  const auto log = sink.log();
  ASSERT_FALSE(log.empty());
  // Starting from a pause restarts the clock, which sets discontinuity_. The first delivery passes
  // the mark on and clears it in the same step, so the buffers after it must come unmarked, as the
  // loop from index 1 checks.
  EXPECT_TRUE(log.front().discontinuity) << "the first buffer after start() begins a new stretch";
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].discontinuity) << "buffer " << i << " of an unbroken stream";
    EXPECT_EQ(log[i].level, kLevel) << "buffer " << i;
  }
  EXPECT_EQ(sink.misfits(), 0);
  EXPECT_EQ(sink.failures(), 0) << sink.failure();
}

TEST_F(PulseWithFakeServer, DestroyingAnOpenStreamLetsGoOfTheServersStream) {
  RecordingSink sink{kMicShape};
  auto stream = backend_->open_input("USB Headset", sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  // A stream counts at the server from its creation, even while corked, so this one is listed
  // although start() was never called.
  EXPECT_EQ(server_.stream_sources(), std::vector<std::string>{kMic});
  // The arrow reaches the unique_ptr inside the Result, so this destroys the stream. A call on the
  // stream itself is written (*stream)->.
  stream->reset();
  EXPECT_TRUE(wait_until([&] { return server_.count(kCommandDeleteRecordStream) == 1; }));
  EXPECT_TRUE(server_.stream_sources().empty());
}

TEST_F(PulseWithFakeServer, StopReturnsOnlyOnceNoBufferCallRuns) {
  // Each call takes most of the server's 10 ms period, so the stream's thread is usually inside
  // one when stop() is called.
  RecordingSink sink{kMicShape, 8ms};
  // Whether stop() lands inside a call is a matter of timing, so it is tried five times. The sink
  // is shared by the rounds and its count keeps growing, which is why each round compares with its
  // own after_stop.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto stream = backend_->open_input("USB Headset", sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    ASSERT_TRUE((*stream)->start().ok());
    ASSERT_TRUE(wait_until([&] { return sink.in_call(); }));
    // The callback runs on the loop thread with the loop lock held, and pausing needs the same
    // lock. So stop() has to wait for the running call to return, and once it has the lock it
    // clears running_ before asking the server.
    ASSERT_TRUE((*stream)->stop().ok());
    EXPECT_FALSE(sink.in_call()) << "stop() returned while on_buffer ran";
    const int after_stop = sink.buffers();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sink.buffers(), after_stop) << "a buffer arrived after stop() returned";
  }
}

// Same race as with stop(), but through the destructor, which takes the callbacks off the stream
// before it disconnects. The state change caused by the disconnect then has no way to reach the
// sink as a failure.
TEST_F(PulseWithFakeServer, DestroyingARunningStreamEndsItsCalls) {
  RecordingSink sink{kMicShape, 8ms};
  auto stream = backend_->open_input("USB Headset", sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(wait_until([&] { return sink.in_call(); }));
  stream->reset();
  EXPECT_FALSE(sink.in_call()) << "the destructor returned while on_buffer ran";
  const int after_close = sink.buffers();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink.buffers(), after_close) << "a buffer arrived after the stream was destroyed";
  EXPECT_EQ(sink.failures(), 0) << "closing a stream is not a failure: " << sink.failure();
}

// The server's sources differ in sample format, channels and rate. The sink is told the shape to
// expect, so a stream opened with a fixed shape would pass for one case and give misfits for the
// others.
TEST_F(PulseWithFakeServer, SourcesAreRecordedAsFloatInTheirOwnChannelsAndRate) {
  struct Case {
    std::string name;
    BufferShape shape;
  };
  const std::vector<Case> cases = {
      {"USB Headset", kMicShape},  // 16-bit mono
      {kBuiltIn, kBuiltInShape},   // 24-bit stereo at 44.1 kHz
      {"Monitor of Speakers", BufferShape{2, 48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink{c.shape};
    auto stream = backend_->open_input(c.name, sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    EXPECT_EQ((*stream)->sample_rate(), c.shape.sample_rate);
    ASSERT_TRUE((*stream)->start().ok());
    EXPECT_TRUE(wait_until([&] { return sink.buffers() >= 3; }));
    // Destroyed before the sink is read, so that the misfit count and the log belong to a finished
    // recording.
    stream->reset();
    EXPECT_EQ(sink.misfits(), 0) << "shape, timing or samples other than the server's float audio";
    for (const auto& entry : sink.log()) EXPECT_EQ(entry.level, kLevel);
  }
}

TEST_F(PulseWithFakeServer, MicrophonesThatCannotBeOpenedSayWhy) {
  // A rate of 0 Hz cannot make a valid sample format. The device is found by name, so this case
  // gets past the lookup and fails on its format instead.
  server_.add_source(
      FakeDevice{"alsa_input.broken", "Broken Mic", {PA_SAMPLE_FLOAT32NE, 0, 1}, {{"device.bus", "usb"}}, true});
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gone", "microphone not found: gone"},
      {kMic, "microphone not found: " + kMic},               // the server's identifier: not a name people see
      {"usb headset", "microphone not found: usb headset"},  // names match exactly
      {"Speakers", "microphone not found: Speakers"},        // an output is not an input
      {"Broken Mic", "PulseAudio cannot record 1 channels at 0 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink{kMicShape};
    const auto stream = backend_->open_input(c.name, sink);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().message(), c.message);
  }
  // Zero shows that all five were turned down before the server was asked to create a stream. A
  // refusal by the server itself would leave a count behind.
  EXPECT_EQ(server_.count(kCommandCreateRecordStream), 0);
}

// The loss of a source can reach the stream as a failure with a killed or no-entity error, or as a
// move away from a source it was to stay on. Both give the same text, and failed_ keeps the second
// from being reported after the first.
TEST_F(PulseWithFakeServer, RemovedSourceReportsADisconnectOnce) {
  RecordingSink sink{kMicShape};
  auto stream = backend_->open_input("USB Headset", sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 2; }));

  server_.remove_source(kMic);
  ASSERT_TRUE(wait_until([&] { return sink.failures() >= 1; }));
  EXPECT_EQ(sink.failure(), "device disconnected");
  const int buffers = sink.buffers();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink.failures(), 1);
  EXPECT_EQ(sink.buffers(), buffers);
  // set_running() returns an error unless the stream is in the ready state, and a failed or ended
  // stream does not come back to it.
  EXPECT_FALSE((*stream)->start().ok()) << "a stream the server ended cannot start again";
  EXPECT_TRUE((*stream)->stop().ok()) << "the server ended it: nothing left to stop";
  stream->reset();
  // Checked again after the destruction, because closing a stream that has already failed must not
  // add a second report.
  EXPECT_EQ(sink.failures(), 1);

  RecordingSink again{kMicShape};
  const auto reopened = backend_->open_input("USB Headset", again);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().message(), "microphone not found: USB Headset");
}

TEST_F(PulseWithFakeServer, ServerGoingAwayFailsTheStreamAndALaterCallReconnects) {
  RecordingSink sink{kMicShape};
  auto stream = backend_->open_input("USB Headset", sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 2; }));

  server_.stop();
  ASSERT_TRUE(wait_until([&] { return sink.failures() >= 1; }));
  // Only the start is compared: the rest is libpulse's own wording for the error code.
  EXPECT_TRUE(sink.failure().starts_with("PulseAudio stream failed: ")) << sink.failure();
  // Asked while nothing is listening, so the backend has to notice the lost connection, try a new
  // one and return that error. The call after start() then has to recover from a failed attempt as
  // well.
  const auto while_down = backend_->input_devices();
  ASSERT_FALSE(while_down.ok());
  EXPECT_TRUE(while_down.error().message().starts_with("could not connect to PulseAudio: "))
      << while_down.error().chain();

  server_.start();
  const auto again = backend_->input_devices();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  // The headset, the built-in microphone, the speakers' monitor and the filter: the fake keeps its
  // devices across stop() and start().
  EXPECT_EQ(again->size(), 4U);
  // The old stream is destroyed while a new connection is already in use. It belongs to the closed
  // one and must neither disturb the new one nor report again.
  stream->reset();
  EXPECT_EQ(sink.failures(), 1);

  // The new connection serves streams too.
  RecordingSink later{kMicShape};
  auto reopened = backend_->open_input("USB Headset", later);
  ASSERT_TRUE(reopened.ok()) << reopened.error().chain();
  ASSERT_TRUE((*reopened)->start().ok());
  EXPECT_TRUE(wait_until([&] { return later.buffers() >= 3; }));
  EXPECT_EQ(later.misfits(), 0);
}

// One stream records throughout while four threads query, open and close on the same backend. The
// threads only add to an atomic counter, which is checked once they are joined.
TEST_F(PulseWithFakeServer, ConcurrentCallersShareTheConnection) {
  RecordingSink sink{kMicShape};
  auto stream = backend_->open_input("USB Headset", sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  ASSERT_TRUE((*stream)->start().ok());

  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, t] {
      // Threads 0 and 2 record the built-in microphone at 44.1 kHz, threads 1 and 3 the speakers'
      // monitor at 48 kHz. A buffer that reached the wrong stream's sink would differ in rate and
      // count as a misfit.
      RecordingSink own{t % 2 == 0 ? kBuiltInShape : kSystemShape};
      for (int i = 0; i < 20; ++i) {
        if (!backend_->input_devices().ok()) failures.fetch_add(1);
        if (!backend_->default_output_name().ok()) failures.fetch_add(1);
        // Goes on only for i = 0, 5, 10 and 15, so each thread opens four streams, sixteen in all,
        // between its forty queries.
        if (i % 5 != 0) continue;
        // Streams opened and closed meanwhile, microphone and system audio alike.
        auto opened = t % 2 == 0 ? backend_->open_input(kBuiltIn, own) : backend_->open_system_audio(own);
        // The order of the conditions matters: a failed Result holds no stream to start. The
        // opened stream is destroyed at the end of this pass without a stop(), while it is still
        // running.
        if (!opened.ok() || !(*opened)->start().ok()) failures.fetch_add(1);
      }
      // By now the thread's last stream is destroyed, so nothing calls into this sink while it is
      // read.
      if (own.misfits() != 0 || own.failures() != 0) failures.fetch_add(1);
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(wait_until([&] { return sink.buffers() >= 3; }));
  EXPECT_EQ(sink.misfits(), 0);
  EXPECT_EQ(sink.failures(), 0) << sink.failure();
}

TEST_F(PulseWithFakeServer, StreamsMayOutliveTheBackend) {
  struct Case {
    const char* what;
    bool system_audio;
  };
  for (const Case c : {Case{"microphone", false}, Case{"system audio", true}}) {
    SCOPED_TRACE(c.what);
    auto backend = make_pulse_capture(server_.address());
    RecordingSink sink{kMicShape};  // both are mono at 48 kHz here
    auto stream = c.system_audio ? backend->open_system_audio(sink) : backend->open_input("USB Headset", sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    ASSERT_TRUE((*stream)->start().ok());
    ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 2; }));

    // The stream holds its own reference to the context, so it can still be used after the backend
    // is gone. It learns of the closed connection through its state callback, which reports one
    // failure.
    backend.reset();  // the connection closes under the stream
    EXPECT_TRUE(wait_until([&] { return sink.failures() == 1; }));
    EXPECT_FALSE((*stream)->start().ok());
    EXPECT_TRUE((*stream)->stop().ok()) << "the connection ended it: nothing left to stop";
    // The destructor now meets a stream that is no longer ready, so it removes the callbacks and
    // skips the disconnect.
    stream->reset();
    EXPECT_EQ(sink.failures(), 1);
  }
}

// ---- system audio ----

TEST_F(PulseWithFakeServer, SystemAudioRecordsTheDefaultSinksMonitorInFloat) {
  RecordingSink sink{kSystemShape};
  auto stream = backend_->open_system_audio(sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  EXPECT_EQ((*stream)->sample_rate(), 48000U);
  // The name the fake gives a sink's monitor is the sink's own name with ".monitor" added. This
  // shows that the recorded source belongs to the default sink.
  EXPECT_EQ(server_.stream_sources(), std::vector<std::string>{kSpeakers + ".monitor"});
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink.buffers(), 0) << "an opened stream stays stopped until start()";

  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 5; }));
  ASSERT_TRUE((*stream)->stop().ok());
  const int after_stop = sink.buffers();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(sink.buffers(), after_stop) << "a buffer arrived after stop() returned";

  const auto log = sink.log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.front().discontinuity) << "the first buffer after start() begins a new stretch";
  for (const auto& entry : log) EXPECT_EQ(entry.level, kLevel);
  EXPECT_EQ(sink.misfits(), 0);
  EXPECT_EQ(sink.failures(), 0) << sink.failure();
}

// The monitor is recorded in the sink's own channels, so the level of what plays does not depend
// on the server's downmix (tesk averages the channels itself).
TEST(PulseSystemAudio, RecordsInTheSinksOwnChannels) {
  // One, two and six channels: mono, stereo and a layout beyond stereo. A stream fixed at one or
  // two channels would fail at least one round.
  for (const std::uint8_t channels : {1, 2, 6}) {
    // Converted to int because a std::uint8_t is printed as a character, which would leave the
    // trace unreadable.
    SCOPED_TRACE(int{channels});
    FakePulseServer server;
    server.add_sink(
        FakeDevice{kSpeakers, "Speakers", {PA_SAMPLE_S16NE, 44100, channels}, {{"device.bus", "pci"}}, true});
    server.set_default_sink(kSpeakers);
    const auto backend = make_pulse_capture(server.address());
    RecordingSink sink{BufferShape{channels, 44100}};
    auto stream = backend->open_system_audio(sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    ASSERT_TRUE((*stream)->start().ok());
    ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 2; }));
    ASSERT_TRUE((*stream)->stop().ok());
    EXPECT_EQ(sink.misfits(), 0) << "buffers in another shape";
    EXPECT_EQ(sink.failures(), 0) << sink.failure();
  }
}

// The default sink changes while system audio records. The stream keeps the rate it opened with;
// the server converts from the new sink's.
TEST_F(PulseWithFakeServer, SystemAudioFollowsANewDefaultSinkAtItsOwnRate) {
  // The first round moves between sinks of equal rate, the second to one at 44.1 kHz, where the
  // server has to resample. The sink expects 48 kHz in both.
  for (const std::uint32_t rate : {48000U, 44100U}) {
    SCOPED_TRACE(rate);
    // A new server for each round, so the count of created streams at the end covers this round
    // alone.
    FakePulseServer server;
    server.add_sink(FakeDevice{kSpeakers, "Speakers", {PA_SAMPLE_FLOAT32NE, 48000, 2}, {{"device.bus", "pci"}}, true});
    // The last value is the level, 0.5 against the speakers' 0.25, so each logged buffer tells
    // which sink it came from.
    server.add_sink(
        FakeDevice{kHeadphones, "Headphones", {PA_SAMPLE_S16NE, rate, 2}, {{"device.bus", "bluetooth"}}, true, 0.5F});
    server.set_default_sink(kSpeakers);
    const auto backend = make_pulse_capture(server.address());
    RecordingSink sink{kSystemShape};
    auto stream = backend->open_system_audio(sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    ASSERT_TRUE((*stream)->start().ok());
    ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 2; }));

    server.set_default_sink(kHeadphones);
    // Waits for the move itself first, so that a stream that never followed fails here and not as
    // missing audio below.
    ASSERT_TRUE(
        wait_until([&] { return server.stream_sources() == std::vector<std::string>{kHeadphones + ".monitor"}; }));
    // Buffers come in order, so when the third from the end has the new level, at least three have
    // arrived since the change. The size is checked first because the subtraction is unsigned and
    // would wrap on a shorter log.
    ASSERT_TRUE(wait_until([&] {
      const auto log = sink.log();
      return log.size() >= 3 && log[log.size() - 3].level == 0.5F;
    })) << "no buffers from the new default sink";
    EXPECT_EQ((*stream)->sample_rate(), 48000U);
    EXPECT_EQ(backend->default_output_name().value(), "Headphones");
    ASSERT_TRUE((*stream)->stop().ok());

    // The speakers' audio, then the headphones', the change marked where it happens.
    const auto log = sink.log();
    std::size_t first_new = 0;
    while (first_new < log.size() && log[first_new].level == kLevel) ++first_new;
    ASSERT_LT(first_new, log.size());
    // A move restarts the clock, which marks the next delivery. Buffers that arrive while the
    // stream is not on the wanted source are held back and set the same mark.
    EXPECT_TRUE(log[first_new].discontinuity) << "the first buffer from the new sink";
    // From the first new buffer to the end no speakers' buffer may appear, so the change happens
    // once and the two sources are not mixed.
    for (std::size_t i = first_new; i < log.size(); ++i) EXPECT_EQ(log[i].level, 0.5F) << "buffer " << i;
    EXPECT_EQ(sink.misfits(), 0) << "buffers at another rate or shape";
    EXPECT_EQ(sink.failures(), 0) << sink.failure();
    EXPECT_EQ(server.count(kCommandCreateRecordStream), 1) << "moved, not reopened";
  }
}

TEST_F(PulseWithFakeServer, SinkRateChangeLeavesTheStreamAsItIs) {
  RecordingSink sink{kSystemShape};
  auto stream = backend_->open_system_audio(sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 2; }));

  server_.set_sink_rate(kSpeakers, 44100);
  // The change event reaches the backend before the answer to a later question (one connection,
  // answered in order); a few buffers more leave time for whatever it does about it.
  ASSERT_TRUE(backend_->default_output_name().ok());
  // Counted only after the query has been answered, so the three further buffers all come after
  // the backend has been sent the change.
  const int at_change = sink.buffers();
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= at_change + 3; }));
  EXPECT_EQ((*stream)->sample_rate(), 48000U);
  EXPECT_EQ(server_.stream_sources(), std::vector<std::string>{kSpeakers + ".monitor"});
  EXPECT_EQ(server_.count(kCommandCreateRecordStream), 1);
  // A changed sink causes an event just as a changed default does, but the default is still the
  // same sink, so no move may be requested.
  EXPECT_EQ(server_.count(kCommandMoveSourceOutput), 0);
  EXPECT_EQ(sink.misfits(), 0);
  EXPECT_EQ(sink.failures(), 0) << sink.failure();
}

// Of three streams one is stopped, one destroyed and one left open before the default changes.
// They can share a sink because none of them is started.
TEST_F(PulseWithFakeServer, EndedSystemAudioIsNoLongerFollowed) {
  server_.add_sink(
      FakeDevice{kHeadphones, "Headphones", {PA_SAMPLE_FLOAT32NE, 48000, 2}, {{"device.bus", "bluetooth"}}, true});
  RecordingSink sink{kSystemShape};
  auto stopped = backend_->open_system_audio(sink);
  auto destroyed = backend_->open_system_audio(sink);
  auto open = backend_->open_system_audio(sink);
  ASSERT_TRUE(stopped.ok() && destroyed.ok() && open.ok());
  ASSERT_TRUE((*stopped)->stop().ok());
  destroyed->reset();
  // Waits until the server has dropped both ended streams, so that the list checked after the
  // change can only show the open one.
  ASSERT_TRUE(wait_until([&] { return server_.stream_sources().size() == 1; }));

  server_.set_default_sink(kHeadphones);
  ASSERT_TRUE(
      wait_until([&] { return server_.stream_sources() == std::vector<std::string>{kHeadphones + ".monitor"}; }));
  // If the backend still followed the stopped or the destroyed stream, it would ask for their
  // moves too and the count would reach two or three.
  EXPECT_EQ(server_.count(kCommandMoveSourceOutput), 1) << "only the open stream is moved";
  EXPECT_EQ(sink.failures(), 0) << sink.failure();
}

}  // namespace
}  // namespace tesk::platform::pulse
