// The backend where no usable server is: nothing at the address, a server that never answers;
// and against the machine's own server when one is reachable (skipped otherwise).

#include "platform/pulse/pulse_capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/pulse/testing/recording_sink.h"
#include "testing/wait.h"

namespace tesk::platform::pulse {
namespace {

using namespace std::chrono_literals;
using tesk::testing::wait_until;
using testing::BufferShape;
using testing::RecordingSink;

// ---- no server at the address ----

TEST(PulseWithoutServer, EveryCallFailsWithTheConnectionErrorAndTriesAgainNextTime) {
  const auto backend = make_pulse_capture("unix:/nonexistent-tesk-test/pulse/native");
  RecordingSink sink{BufferShape{}};
  struct Case {
    const char* call;
    std::function<Result<bool>()> run;  // true when it succeeded
    std::string message;                // the outer message; empty: the connection error itself
  };
  const auto outcome = [](const auto& result) -> Result<bool> {
    if (!result) return result.error();
    return true;
  };
  const std::vector<Case> cases = {
      {"input_devices", [&] { return outcome(backend->input_devices()); }, ""},
      {"default_output_name", [&] { return outcome(backend->default_output_name()); }, ""},
      {"open_system_audio", [&] { return outcome(backend->open_system_audio(sink)); }, ""},
      // Opening a microphone begins with listing them; the connection error is the cause.
      {"open_input", [&] { return outcome(backend->open_input("Built-in Microphone", sink)); },
       "could not enumerate microphones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Twice: a later call tries again rather than remembering the failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto result = c.run();
      ASSERT_FALSE(result.ok());
      const Error* connection = &result.error();
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().message(), c.message);
        connection = result.error().cause();
        ASSERT_NE(connection, nullptr) << result.error().chain();
      }
      EXPECT_TRUE(connection->message().starts_with("could not connect to PulseAudio: ")) << result.error().chain();
    }
  }
  EXPECT_EQ(sink.buffers(), 0);
  EXPECT_EQ(sink.failures(), 0) << "a stream that never opened has nothing to fail";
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
  const auto backend = make_pulse_capture("unix:" + server.path());

  const auto devices = backend->input_devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().message(), "could not connect to PulseAudio: the server did not answer in time");
}

// ---- a real server, when one is reachable ----

class PulseWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = make_pulse_capture(std::nullopt);
    auto devices = backend_->input_devices();
    if (!devices.ok()) GTEST_SKIP() << "no sound server: " << devices.error().message();
    devices_ = std::move(devices).value();
  }

  // Starts `stream`, waits for a few buffers, stops it and checks that none follows.
  static void record_a_little(CaptureStream& stream, const RecordingSink& sink, const std::string& what) {
    ASSERT_TRUE(stream.start().ok()) << what;
    EXPECT_TRUE(wait_until([&] { return sink.buffers() >= 3 || sink.failures() > 0; })) << what;
    ASSERT_TRUE(stream.stop().ok()) << what;
    const int after_stop = sink.buffers();
    EXPECT_GE(after_stop, 3) << what;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink.buffers(), after_stop) << what << ": a buffer arrived after stop() returned";
    EXPECT_EQ(sink.misfits(), 0) << what;
    EXPECT_EQ(sink.failures(), 0) << what << ": " << sink.failure();
  }

  std::unique_ptr<CaptureBackend> backend_;
  std::vector<CaptureDevice> devices_;
};

// A real server's buffers may be stamped ahead of arrival (a monitor's, by the sink's delay) and
// well behind it (a source with a long buffer).
constexpr BufferShape kLooseTiming{0, 0, std::chrono::seconds(1), std::chrono::seconds(10)};

TEST_F(PulseWithServer, InputsHaveUniqueNamesAndOneDefaultAtMost) {
  std::set<std::string> names;
  int defaults = 0;
  for (const CaptureDevice& device : devices_) {
    EXPECT_FALSE(device.name.empty());
    EXPECT_TRUE(names.insert(device.name).second) << "listed twice: " << device.name;
    defaults += device.is_default ? 1 : 0;
  }
  EXPECT_LE(defaults, 1);
  const auto output = backend_->default_output_name();
  if (output.ok()) {
    EXPECT_FALSE(output->empty());
  }
}

TEST_F(PulseWithServer, FirstInputDeliversTimedBuffers) {
  if (devices_.empty()) GTEST_SKIP() << "the server has no sources";
  const std::string& name = devices_.front().name;
  RecordingSink sink{kLooseTiming};
  auto stream = backend_->open_input(name, sink);
  ASSERT_TRUE(stream.ok()) << stream.error().chain();
  EXPECT_GT((*stream)->sample_rate(), 0U);
  record_a_little(**stream, sink, name);
}

TEST_F(PulseWithServer, SystemAudioDeliversBuffers) {
  RecordingSink sink{kLooseTiming};
  auto stream = backend_->open_system_audio(sink);
  if (!stream.ok()) GTEST_SKIP() << "no system audio: " << stream.error().chain();
  EXPECT_GT((*stream)->sample_rate(), 0U);
  record_a_little(**stream, sink, "system audio");
}

}  // namespace
}  // namespace tesk::platform::pulse
