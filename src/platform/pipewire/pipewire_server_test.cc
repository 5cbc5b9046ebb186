// The backend against a private PipeWire server (src/testing/private_pipewire.h; the cases skip with
// the reason when it cannot start), and where no usable server is.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_clock.h"
#include "platform/pipewire/pipewire_capture.h"
#include "platform/unavailable_capture.h"
#include "testing/private_pipewire.h"
#include "testing/wait.h"

namespace tesk::platform::pipewire {
namespace {

using namespace std::chrono_literals;
using tesk::testing::PrivatePipeWire;
using tesk::testing::wait_until;

// In nanoseconds, the unit of the capture stamps.
constexpr std::int64_t kMillisecond = 1'000'000;

// Checks every buffer as it arrives (shape, stamps, level) without locking or allocating, and
// keeps the failure. One stream's buffers come one call at a time.
class ProbeSink final : public CaptureSink {
 public:
  // The shape each buffer must have; one that differs is counted as a misfit instead of failing
  // the test from the audio thread.
  ProbeSink(std::uint16_t channels, std::uint32_t rate) : channels_(channels), rate_(rate) {}

  // Results go into counters that the test thread reads later. in_call_ is raised first and
  // cleared last, so a test can tell whether stop() or a destructor came back while a call was
  // still running.
  void on_buffer(const CaptureBuffer& buffer) override {
    in_call_.store(true);
    const auto now = static_cast<std::int64_t>(host_time_to_nanos(host_time_now()));
    bool fits = buffer.samples != nullptr && buffer.frames > 0 && buffer.channels == channels_ &&
                buffer.sample_rate == rate_ && buffer.capture_nanos.has_value();
    if (fits) {
      // A stamp may lie at most 1 ms ahead of the present and must be less than a second old.
      const std::int64_t stamp = *buffer.capture_nanos;
      // Captured before it arrived, and not long before.
      fits = stamp <= now + kMillisecond && stamp > now - 1000 * kMillisecond;
      // The first buffer has no predecessor to compare with. At 48000 Hz, after a buffer of 1024
      // frames the next is expected 1024 * 1'000'000'000 / 48000 = 21'333'333 ns later, give or
      // take half a millisecond, which is 24 frames. A stamp that does not advance is a misfit;
      // one that advances by the wrong amount is only misplaced.
      if (last_stamp_) {
        fits = fits && stamp > *last_stamp_;
        // Unless the stream says otherwise, a buffer begins where the previous one ended.
        const std::int64_t expected =
            *last_stamp_ + static_cast<std::int64_t>(last_frames_) * 1'000'000'000 / static_cast<std::int64_t>(rate_);
        if (!buffer.discontinuity && std::abs(stamp - expected) > kMillisecond / 2) misplaced_.fetch_add(1);
      }
      // Kept even when the stamp itself was out of place, so the next buffer is measured against
      // the latest one and not an older one.
      last_stamp_ = stamp;
      last_frames_ = buffer.frames;
    }
    if (!fits) misfits_.fetch_add(1);
    if (buffer.discontinuity) discontinuities_.fetch_add(1);
    // buffers_ goes up at the end of the call, so zero here means this is the first buffer.
    if (buffers_.load() == 0) first_discontinuity_.store(buffer.discontinuity);
    if (buffer.samples != nullptr) {
      // Loading into locals and storing once at the end loses no update, since on_buffer is the
      // only writer. The mono peak averages the channels of a frame: 0.9 in both gives 0.9, while
      // 0.9 in one and silence in the other gives 0.45. The other peak is the loudest single
      // sample, which shows unwanted gain.
      float mono = peak_mono_.load();
      float any = peak_any_.load();
      for (std::size_t i = 0; i < buffer.frames; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < buffer.channels; ++c) {
          const float sample = buffer.samples[i * buffer.channels + c];
          any = std::max(any, std::abs(sample));
          sum += sample;
        }
        mono = std::max(mono, std::abs(sum / static_cast<float>(buffer.channels)));
      }
      peak_mono_.store(mono);
      peak_any_.store(any);
    }
    // Counted after the checks and peaks are stored, so a test that waited for N buffers also sees
    // what those N buffers did to the other counters.
    buffers_.fetch_add(1);
    in_call_.store(false);
  }

  void on_failed(std::string_view reason) override {
    // The text is copied before the count goes up: a test that has seen failures() reach 1 reads
    // the full reason from failure().
    const std::lock_guard guard(mutex_);
    failure_ = reason;
    failures_.fetch_add(1);
  }

  [[nodiscard]] int buffers() const { return buffers_.load(); }
  [[nodiscard]] int misfits() const { return misfits_.load(); }
  [[nodiscard]] int misplaced() const { return misplaced_.load(); }
  [[nodiscard]] bool first_discontinuity() const { return first_discontinuity_.load(); }
  [[nodiscard]] bool in_call() const { return in_call_.load(); }
  [[nodiscard]] float peak_mono() const { return peak_mono_.load(); }
  [[nodiscard]] float peak_any() const { return peak_any_.load(); }
  [[nodiscard]] int failures() const { return failures_.load(); }
  [[nodiscard]] std::string failure() const {
    const std::lock_guard guard(mutex_);
    return failure_;
  }

 private:
  const std::uint16_t channels_;
  const std::uint32_t rate_;
  std::optional<std::int64_t> last_stamp_;  // on_buffer only
  std::size_t last_frames_ = 0;
  std::atomic<int> buffers_{0};
  std::atomic<int> misfits_{0};
  std::atomic<int> misplaced_{0};
  std::atomic<int> discontinuities_{0};
  std::atomic<bool> first_discontinuity_{false};
  std::atomic<bool> in_call_{false};
  std::atomic<float> peak_mono_{0};
  std::atomic<float> peak_any_{0};
  std::atomic<int> failures_{0};
  mutable std::mutex mutex_;
  std::string failure_;
};

// A stream of the test server: the system audio, or the input of that name.
struct Shape {
  const char* what;
  const char* input;  // nullptr: the system audio
  std::uint16_t channels;
};
// The names have to match the ones input_devices() reports, character for character, since
// open_input() looks them up.
constexpr Shape kMic{"microphone", "USB Microphone", 1};
constexpr Shape kSystem{"system audio", nullptr, 2};
// The same speakers as the system audio, but chosen by name, so this one goes through
// open_input().
constexpr Shape kMonitor{"the speakers' monitor as an input", "Monitor of Test Speakers", 2};

// ---- against the private server ----

class PipeWireServerTest : public ::testing::Test {
 protected:
  // One server is started for the whole suite, so a test that loads modules, changes the default
  // output or kills the server must put things back for the next one. A failed start is remembered
  // rather than reported as a failure.
  static void SetUpTestSuite() {
    auto started = PrivatePipeWire::start();
    if (started) {
      server = std::move(started).value();
    } else {
      why_not_started = started.error().chain();
    }
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    // Skipping here returns before a backend is made, and GoogleTest then leaves out the test
    // body, so the tests can use `server` and `backend` without checking them.
    if (!server) GTEST_SKIP() << "no private PipeWire server: " << why_not_started;
    backend = make_pipewire_capture();
  }

  // The stream calls into `sink` until it is closed, so the sink has to outlive it. The tests
  // declare the sink first; locals are destroyed in reverse order, so the stream goes before it.
  Result<std::unique_ptr<CaptureStream>> open(const Shape& shape, CaptureSink& sink) {
    return shape.input == nullptr ? backend->open_system_audio(sink) : backend->open_input(shape.input, sink);
  }

  // Written once per channel count into the server's directory and reused by later calls. The 0.9
  // amplitude is what the level checks are built around.
  static std::filesystem::path tone(std::uint16_t channels) {
    auto path = server->dir() / ("tone" + std::to_string(channels) + ".wav");
    if (!std::filesystem::exists(path)) {
      EXPECT_TRUE(tesk::testing::write_tone(path, channels, 0.9F, 3.0).ok());
    }
    return path;
  }

  static std::unique_ptr<PrivatePipeWire> server;
  static std::string why_not_started;
  std::unique_ptr<CaptureBackend> backend;
};

std::unique_ptr<PrivatePipeWire> PipeWireServerTest::server;
std::string PipeWireServerTest::why_not_started;

TEST_F(PipeWireServerTest, ListsTheInputsWithTheDefaultsAndVirtualFlags) {
  const auto devices = backend->input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().chain();
  // The registry's order: the speakers (and so their monitor) were made first. The test
  // microphone is a virtual source on the USB bus, which makes it a real one.
  EXPECT_EQ(*devices,
            (std::vector<CaptureDevice>{{"Monitor of Test Speakers", false, true}, {"USB Microphone", true, false}}));
  // The output keeps its own description; the "Monitor of" prefix belongs to the input list alone.
  const auto output = backend->default_output_name();
  ASSERT_TRUE(output.ok()) << output.error().chain();
  EXPECT_EQ(*output, "Test Speakers");
}

TEST_F(PipeWireServerTest, StreamsDeliverTimedBuffersOnlyBetweenStartAndStop) {
  ProbeSink mic_sink(kMic.channels, 48000);
  ProbeSink system_sink(kSystem.channels, 48000);
  auto mic = open(kMic, mic_sink);
  ASSERT_TRUE(mic.ok()) << mic.error().chain();
  auto system = open(kSystem, system_sink);
  ASSERT_TRUE(system.ok()) << system.error().chain();
  EXPECT_EQ((*mic)->sample_rate(), 48000U) << "known from the moment it is open";
  EXPECT_EQ((*system)->sample_rate(), 48000U);

  // Only the system audio is started at first. Its buffers serve as a clock: once five have come,
  // a microphone stream that ran without start() would have had time to show itself.
  ASSERT_TRUE((*system)->start().ok());
  ASSERT_TRUE(wait_until([&] { return system_sink.buffers() >= 5; }));
  EXPECT_EQ(mic_sink.buffers(), 0) << "an opened stream stays stopped until start()";

  ASSERT_TRUE((*mic)->start().ok());
  ASSERT_TRUE(wait_until([&] { return mic_sink.buffers() >= 10 && system_sink.buffers() >= 15; }));

  ASSERT_TRUE((*mic)->stop().ok());
  EXPECT_FALSE(mic_sink.in_call()) << "stop() returned while on_buffer ran";
  const int mic_after_stop = mic_sink.buffers();
  // The same trick after stop(): five more system buffers must pass before the microphone's count
  // is compared, which gives a late callback the chance to appear.
  const int system_then = system_sink.buffers();
  ASSERT_TRUE(wait_until([&] { return system_sink.buffers() >= system_then + 5; }));
  EXPECT_EQ(mic_sink.buffers(), mic_after_stop) << "a buffer arrived after stop() returned";
  EXPECT_TRUE((*mic)->stop().ok()) << "a second stop() is harmless";
  EXPECT_FALSE((*mic)->start().ok()) << "stop() is for good";
  ASSERT_TRUE((*system)->stop().ok());

  // Read after both streams are stopped, so the counters no longer change. Neither stream was
  // interrupted, so every buffer after the first must follow on from the one before.
  for (const auto* sink : {&mic_sink, &system_sink}) {
    SCOPED_TRACE(sink == &mic_sink ? "microphone" : "system audio");
    EXPECT_EQ(sink->misfits(), 0) << "channels, rate or a stamp out of place";
    EXPECT_EQ(sink->misplaced(), 0) << "a buffer did not begin where the previous one ended";
    EXPECT_TRUE(sink->first_discontinuity()) << "the first buffer begins a new stretch";
    EXPECT_EQ(sink->failures(), 0) << sink->failure();
  }
}

TEST_F(PipeWireServerTest, DestroyingARunningStreamEndsItsCalls) {
  for (const Shape& shape : {kMic, kSystem}) {
    SCOPED_TRACE(shape.what);
    ProbeSink sink(shape.channels, 48000);
    auto stream = open(shape, sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    ASSERT_TRUE((*stream)->start().ok());
    ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 3; }));
    // Resets the unique_ptr inside the Result, which runs the stream's destructor without a stop()
    // before it. The sink dies at the end of this iteration, so a later call would reach a
    // destroyed object.
    stream->reset();
    EXPECT_FALSE(sink.in_call()) << "the destructor returned while on_buffer ran";
    EXPECT_EQ(sink.failures(), 0) << "closing a stream is not a failure: " << sink.failure();
  }
}

TEST_F(PipeWireServerTest, WhatIsPlayedArrivesAtFullLevel) {
  // Both two-channel shapes hear what is played into the speakers; the one-channel microphone has
  // to be fed its own tone.
  for (const Shape& shape : {kSystem, kMonitor, kMic}) {
    SCOPED_TRACE(shape.what);
    ProbeSink sink(shape.channels, 48000);
    auto stream = open(shape, sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    ASSERT_TRUE((*stream)->start().ok());
    // Declared outside the branch so the player object lives through the wait and the level checks
    // below.
    std::optional<ChildProcess> player;
    if (shape.channels == 2) {
      auto played = server->play(tone(2), "speakers");
      ASSERT_TRUE(played.ok()) << played.error().chain();
      player.emplace(std::move(played).value());
    } else {
      auto fed = server->feed_microphone(tone(1));
      ASSERT_TRUE(fed.ok()) << fed.error().chain();
    }
    // A 0.9 tone, the same in every channel: its mono mix peaks at 0.9, neither attenuated
    // nor clipped.
    EXPECT_TRUE(wait_until([&] { return sink.peak_mono() >= 0.85F; })) << "peak " << sink.peak_mono();
    ASSERT_TRUE((*stream)->stop().ok());
    // With the lower bound of 0.85 above, this holds the level to a band around 0.9: halving the
    // signal misses the first bound, and boosting it to full scale breaks this one.
    EXPECT_LE(sink.peak_any(), 0.95F);
    EXPECT_EQ(sink.misfits(), 0);
  }
}

TEST_F(PipeWireServerTest, SystemAudioFollowsTheDefaultOutput) {
  // A second output to switch to. pactl prints the index of the module it loaded, which is kept
  // for unloading it at the end.
  const auto module = server->pactl({"load-module", "module-null-sink", "sink_name=other", "channels=2", "rate=48000",
                                     "sink_properties=device.description=Other"});
  ASSERT_TRUE(module.ok()) << module.error().chain();
  ProbeSink sink(kSystem.channels, 48000);
  auto stream = open(kSystem, sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  ASSERT_TRUE((*stream)->start().ok());
  // The stream has to be running on the old default before the switch; otherwise it might simply
  // have opened on the new one.
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 3; }));

  ASSERT_TRUE(server->pactl({"set-default-sink", "other"}).ok());
  // The change reaches the backend some time after pactl returns, so the test waits until the new
  // name is visible before it plays anything.
  EXPECT_TRUE(wait_until([&] {
    const auto name = backend->default_output_name();
    return name.ok() && *name == "Other";
  }));
  // The tone goes into the new output alone, so a peak near 0.9 can only mean that the stream has
  // moved there.
  auto player = server->play(tone(2), "other");
  ASSERT_TRUE(player.ok()) << player.error().chain();
  EXPECT_TRUE(wait_until([&] { return sink.peak_mono() >= 0.85F; }))
      << "the tone played into the new default output did not arrive";
  // Moving to another output is part of following the default and must not be reported as an end
  // of the stream.
  EXPECT_EQ(sink.failures(), 0) << sink.failure();
  EXPECT_TRUE((*stream)->stop().ok());

  // The server is shared with the other tests, and the listing test expects the original default
  // output and no additional inputs.
  EXPECT_TRUE(server->pactl({"set-default-sink", "speakers"}).ok());
  // pactl ends its output with a newline: "17\n" becomes "17". Without a newline, find() gives
  // npos and substr() keeps the whole text.
  EXPECT_TRUE(server->pactl({"unload-module", module->substr(0, module->find('\n'))}).ok());
}

TEST_F(PipeWireServerTest, ARemovedMicrophoneFailsItsStreamOnce) {
  // Despite the module's name, the media class set in its properties makes this a microphone, one
  // that can be removed without touching the server's own.
  const auto module = server->pactl({"load-module", "module-null-sink", "sink_name=spare", "channels=1",
                                     "sink_properties=media.class=Audio/Source/Virtual device.description=Spare"});
  ASSERT_TRUE(module.ok()) << module.error().chain();
  ProbeSink sink(1, 48000);
  auto stream = backend->open_input("Spare", sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  ASSERT_TRUE((*stream)->start().ok());
  ASSERT_TRUE(wait_until([&] { return sink.buffers() >= 2; }));

  ASSERT_TRUE(server->pactl({"unload-module", module->substr(0, module->find('\n'))}).ok());
  // The removal can be noticed both through the node leaving the registry and through the stream's
  // own state. Whichever comes first gives the reason, and the other must add nothing.
  ASSERT_TRUE(wait_until([&] { return sink.failures() >= 1; }));
  EXPECT_EQ(sink.failure(), "the microphone was removed");
  EXPECT_FALSE((*stream)->start().ok()) << "a failed stream cannot start again";
  EXPECT_TRUE((*stream)->stop().ok()) << "the server ended it: nothing left to stop";
  // Checked after the refused start() and the stop(), so it also shows that neither reports the
  // failure again.
  EXPECT_EQ(sink.failures(), 1);

  // A fresh sink, and an open that must fail at the lookup: the removed node may not linger in the
  // list of inputs.
  ProbeSink again(1, 48000);
  const auto reopened = backend->open_input("Spare", again);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().message(), "microphone not found: Spare");
}

TEST_F(PipeWireServerTest, MicrophonesThatCannotBeFoundAreNamed) {
  // The match is on the whole listed name and respects case. "mic" is not a listed name, "usb
  // microphone" differs in case, and "Test Speakers" is an output whose input is listed as
  // "Monitor of Test Speakers".
  for (const std::string name : {"gone", "mic", "usb microphone", "Test Speakers"}) {
    ProbeSink sink(1, 48000);
    const auto stream = backend->open_input(name, sink);
    ASSERT_FALSE(stream.ok()) << name;
    EXPECT_EQ(stream.error().message(), "microphone not found: " + name);
  }
}

TEST_F(PipeWireServerTest, TheServerDyingFailsTheStreamsAndALaterCallReconnects) {
  ProbeSink mic_sink(kMic.channels, 48000);
  ProbeSink system_sink(kSystem.channels, 48000);
  auto mic = open(kMic, mic_sink);
  ASSERT_TRUE(mic.ok()) << mic.error().chain();
  auto system = open(kSystem, system_sink);
  ASSERT_TRUE(system.ok()) << system.error().chain();
  ASSERT_TRUE((*mic)->start().ok());
  ASSERT_TRUE((*system)->start().ok());
  ASSERT_TRUE(wait_until([&] { return mic_sink.buffers() >= 2 && system_sink.buffers() >= 2; }));

  // Both streams are running at this point, so one lost connection has to reach two sinks, each
  // with the same reason.
  server->kill_pipewire();
  ASSERT_TRUE(wait_until([&] { return mic_sink.failures() >= 1 && system_sink.failures() >= 1; }));
  EXPECT_EQ(mic_sink.failure(), "the PipeWire server went away");
  EXPECT_EQ(system_sink.failure(), "the PipeWire server went away");
  // The call tries to connect again instead of answering from the nodes seen earlier, so with the
  // server down it reports the connection error.
  const auto while_down = backend->input_devices();
  ASSERT_FALSE(while_down.ok());
  EXPECT_TRUE(while_down.error().message().starts_with("could not connect to PipeWire: "))
      << while_down.error().chain();
  EXPECT_FALSE((*mic)->start().ok());
  EXPECT_TRUE((*mic)->stop().ok()) << "the server ended it: nothing left to stop";
  // One stream is stopped and the other destroyed, covering both ways of closing after a failure.
  // The counts below show that neither adds a second report.
  system->reset();
  EXPECT_EQ(mic_sink.failures(), 1);
  EXPECT_EQ(system_sink.failures(), 1);

  // Needed for the tests that follow as well, since they use the same server object.
  const auto restarted = server->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().chain();
  // The same backend object as before the crash: it must drop the dead connection and make a new
  // one by itself.
  const auto again = backend->input_devices();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(again->size(), 2U);
  // Failed streams stay failed, so recovery means opening a new one. Its buffers go to a sink with
  // fresh counters.
  ProbeSink later(kMic.channels, 48000);
  auto reopened = open(kMic, later);
  ASSERT_TRUE(reopened.ok()) << reopened.error().chain();
  ASSERT_TRUE((*reopened)->start().ok());
  EXPECT_TRUE(wait_until([&] { return later.buffers() >= 3; }));
  EXPECT_EQ(later.misfits(), 0);
}

TEST_F(PipeWireServerTest, StreamsMayOutliveTheBackend) {
  for (const Shape& shape : {kMic, kSystem}) {
    SCOPED_TRACE(shape.what);
    // A backend of the test's own rather than the fixture's, so it can be destroyed while the
    // stream is open.
    auto own = make_pipewire_capture();
    ProbeSink sink(shape.channels, 48000);
    auto stream = shape.input == nullptr ? own->open_system_audio(sink) : own->open_input(shape.input, sink);
    ASSERT_TRUE(stream.ok()) << stream.error().chain();
    // The stream shares ownership of the loop and the connection, so starting it and receiving
    // buffers must still work from here.
    own.reset();
    ASSERT_TRUE((*stream)->start().ok());
    EXPECT_TRUE(wait_until([&] { return sink.buffers() >= 3; }));
    EXPECT_TRUE((*stream)->stop().ok());
    EXPECT_EQ(sink.failures(), 0) << sink.failure();
  }
}

// ---- where no usable server is ----

// Sets environment variables for a scope (nothing: unset) and restores them after.
class ScopedEnvironment {
 public:
  // Each old value is copied before the new one is set, because setenv() may invalidate the
  // pointer getenv() returned. An unset variable is saved as nullopt, which keeps it apart from
  // one set to an empty string.
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Changes the environment of the whole process. The tests create this object before the backend,
  // so it is destroyed after it and the backend never sees the old values return.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A socket at DIR/pipewire-0 that accepts connections and never answers.
class SilentServer {
 public:
  // A constructor cannot return an error, so failure shows as an empty dir(), which the tests
  // assert on before they go further.
  SilentServer() {
    char pattern[] = "/tmp/tesk-pw-silent-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/pipewire-0";
    // The address was zeroed and one byte is held back, so the path stays null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Nothing ever calls accept(). The kernel completes connections into the backlog of 8 on its
    // own, so a client gets connected and then waits for a reply that never comes.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 8) != 0) {
      dir_.clear();
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // Empty when the socket could not be made.
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int fd_ = -1;
};

// Points libpipewire at `runtime_dir` alone.
std::vector<std::pair<std::string, std::optional<std::string>>> runtime_dir(const std::string& dir) {
  // PIPEWIRE_REMOTE is unset because a value from the developer's session could name another
  // socket. Both directories are set so that neither can lead to a running server.
  return {{"PIPEWIRE_REMOTE", std::nullopt}, {"PIPEWIRE_RUNTIME_DIR", dir}, {"XDG_RUNTIME_DIR", dir}};
}

TEST(PipeWireWithoutServer, EveryCallFailsWithTheConnectionErrorAndTriesAgainNextTime) {
  const ScopedEnvironment environment(runtime_dir("/nonexistent-tesk-test"));
  EXPECT_FALSE(pipewire_server_answers());
  const auto backend = make_pipewire_capture();
  ProbeSink sink(1, 48000);
  struct Case {
    const char* call;
    std::function<Result<bool>()> run;  // true when it succeeded
    std::string message;                // the outer message; empty: the connection error itself
  };
  // Reduces results of different types to one type, so the four calls fit in one table while their
  // errors stay available.
  const auto outcome = [](const auto& result) -> Result<bool> {
    if (!result) return result.error();
    return true;
  };
  const std::vector<Case> cases = {
      {"input_devices", [&] { return outcome(backend->input_devices()); }, ""},
      {"default_output_name", [&] { return outcome(backend->default_output_name()); }, ""},
      {"open_system_audio", [&] { return outcome(backend->open_system_audio(sink)); }, ""},
      // Opening a microphone begins with listing them; the connection error is the cause.
      {"open_input", [&] { return outcome(backend->open_input("USB Microphone", sink)); },
       "could not enumerate microphones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The second attempt shows that a failed connection leaves the backend able to try again and
    // to give the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto result = c.run();
      ASSERT_FALSE(result.ok());
      // Points into `result`, which lives until the end of this attempt. For a wrapped error it
      // moves on to the cause, so one check covers both kinds.
      const Error* connection = &result.error();
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().message(), c.message);
        connection = result.error().cause();
        ASSERT_NE(connection, nullptr) << result.error().chain();
      }
      EXPECT_TRUE(connection->message().starts_with("could not connect to PipeWire: ")) << result.error().chain();
    }
  }
  EXPECT_EQ(sink.buffers(), 0);
  EXPECT_EQ(sink.failures(), 0) << "a stream that never opened has nothing to fail";
}

TEST(PipeWireWithoutServer, ASilentServerAnswersTheProbeAndCallsGiveUpInsteadOfHanging) {
  const SilentServer server;
  ASSERT_FALSE(server.dir().empty()) << "could not create a listening socket";
  const ScopedEnvironment environment(runtime_dir(server.dir()));
  // The probe asks only whether the socket takes a connection, so a server that never speaks still
  // counts as answering. Listing devices needs a real reply and has to run into the time limit.
  EXPECT_TRUE(pipewire_server_answers());
  const auto devices = make_pipewire_capture()->input_devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().message(), "could not connect to PipeWire: the server did not answer in time");
}

TEST(PipeWireWithoutServer, TheProbeFollowsPipeWiresOwnLookup) {
  const SilentServer server;
  ASSERT_FALSE(server.dir().empty()) << "could not create a listening socket";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    bool answers;
  };
  // The socket exists only as pipewire-0 in server.dir(). The third case therefore looks for
  // pipewire-1 there and finds nothing, while the last gives a full path, for which the runtime
  // directory does not matter.
  const std::vector<Case> cases = {
      {"PIPEWIRE_RUNTIME_DIR first",
       {{"PIPEWIRE_REMOTE", std::nullopt}, {"PIPEWIRE_RUNTIME_DIR", server.dir()}, {"XDG_RUNTIME_DIR", "/nonexistent"}},
       true},
      {"else XDG_RUNTIME_DIR",
       {{"PIPEWIRE_REMOTE", std::nullopt}, {"PIPEWIRE_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", server.dir()}},
       true},
      {"PIPEWIRE_REMOTE names the socket in the runtime directory",
       {{"PIPEWIRE_REMOTE", "pipewire-1"}, {"PIPEWIRE_RUNTIME_DIR", server.dir()}},
       false},
      {"PIPEWIRE_REMOTE as a path",
       {{"PIPEWIRE_REMOTE", server.dir() + "/pipewire-0"}, {"PIPEWIRE_RUNTIME_DIR", "/nonexistent"}},
       true},
  };
  for (const Case& c : cases) {
    // Made anew for each case and undone at the end of the iteration, so no case inherits
    // variables from the one before.
    const ScopedEnvironment environment(c.environment);
    EXPECT_EQ(pipewire_server_answers(), c.answers) << c.what;
  }
}

}  // namespace
}  // namespace tesk::platform::pipewire
