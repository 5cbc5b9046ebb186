#include "capture/select_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unavailable_capture.h"

namespace tesk::capture {
namespace {

// A sink that is never called: every open here fails.
class NoSink final : public platform::CaptureSink {
 public:
  void on_buffer(const platform::CaptureBuffer&) override { ADD_FAILURE() << "a buffer arrived"; }
  void on_failed(std::string_view) override {}
};

TEST(BackendChoice, UnusableValuesGiveABackendThatExplainsItself) {
  const std::pair<const char*, const char*> cases[] = {
      {"alsa", "TESK_AUDIO=alsa names no audio backend (use pipewire, pulse or sim:/path)"},
      {"PipeWire", "TESK_AUDIO=PipeWire names no audio backend (use pipewire, pulse or sim:/path)"},
      {"sim:", "TESK_AUDIO=sim: needs an absolute scenario path, got \"\""},
      {"sim:scenario.json", "TESK_AUDIO=sim: needs an absolute scenario path, got \"scenario.json\""},
  };
  NoSink sink;
  for (const auto& [value, reason] : cases) {
    const auto backend = make_backend(value);
    const Status usable = backend->usable();
    ASSERT_FALSE(usable) << value;
    EXPECT_EQ(usable.error().message(), reason);
    const auto devices = backend->input_devices();
    ASSERT_FALSE(devices) << value;
    EXPECT_EQ(devices.error().message(), reason);
    EXPECT_FALSE(backend->default_output_name());
    const auto mic = backend->open_input("Mic", sink);
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().message(), reason);
    EXPECT_FALSE(backend->open_system_audio(sink));
  }
}

TEST(BackendChoice, AMissingScenarioFileIsNamedInTheErrors) {
  NoSink sink;
  const auto sim = make_backend("sim:/nonexistent/tesk-scenario.json");
  // The backend as chosen is unusable: the setting, not the machine, is at fault.
  const Status usable = sim->usable();
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().message(),
            "TESK_AUDIO names an invalid scenario: simulated audio scenario /nonexistent/tesk-scenario.json: cannot "
            "read: No such file or directory (os error 2)");
  // The device list of this sound system reads an unreadable one as no devices.
  ASSERT_TRUE(sim->input_devices());
  EXPECT_TRUE(sim->input_devices()->empty());
  const auto mic = sim->open_input("Mic", sink);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), "could not enumerate microphones");
  EXPECT_NE(mic.error().chain().find("/nonexistent/tesk-scenario.json"), std::string::npos) << mic.error().chain();
}

// Points both sound-system clients at places where no server is, so each backend answers at once
// with its own connection error; restores the environment after.
class NoServers {
 public:
  NoServers() {
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"PULSE_SERVER", "unix:/nonexistent-tesk-test/native"},
                                                          {"PIPEWIRE_RUNTIME_DIR", "/nonexistent-tesk-test"},
                                                          {"PIPEWIRE_REMOTE", ""}}) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  ~NoServers() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  NoServers(const NoServers&) = delete;
  NoServers& operator=(const NoServers&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(BackendChoice, PipeWireOrPulseAudioByNameOrByWhetherAPipeWireServerAnswers) {
  const NoServers no_servers;
  struct Case {
    const char* value;
    bool pipewire_answers;
    bool pipewire_loads;  // whether the PipeWire module can be loaded
    bool probed;          // whether the choice asks the probe at all
    const char* backend;  // the start of its connection error
  };
  const Case cases[] = {
      {"pipewire", false, true, false, "could not connect to PipeWire: "},
      {"pipewire", true, false, false, "the PipeWire backend could not be loaded"},
      {"pulse", true, true, false, "could not connect to PulseAudio: "},
      {"", true, true, true, "could not connect to PipeWire: "},
      {"", false, true, true, "could not connect to PulseAudio: "},
      // PipeWire runs but its module is missing: its PulseAudio server still serves.
      {"", true, false, true, "could not connect to PulseAudio: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TESK_AUDIO=\"") + c.value + "\", PipeWire " +
                 (c.pipewire_answers ? "answers" : "absent") + (c.pipewire_loads ? "" : ", its module missing"));
    int probes = 0;
    const auto backend = make_backend(
        c.value,
        [&] {
          ++probes;
          return c.pipewire_answers;
        },
        [&] {
          return c.pipewire_loads ? platform::make_pipewire_capture_backend()
                                  : platform::make_unavailable_capture("the PipeWire backend could not be loaded");
        });
    EXPECT_EQ(probes, c.probed ? 1 : 0);
    const auto devices = backend->input_devices();
    ASSERT_FALSE(devices);
    EXPECT_TRUE(devices.error().message().starts_with(c.backend)) << devices.error().chain();
  }
}

}  // namespace
}  // namespace tesk::capture
