#include "capture/select_backend.h"

#include <gtest/gtest.h>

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
      {"alsa", "TESK_AUDIO=alsa names no audio backend (use pulse or sim:/path)"},
      {"sim:", "TESK_AUDIO=sim: needs an absolute scenario path, got \"\""},
      {"sim:scenario.json", "TESK_AUDIO=sim: needs an absolute scenario path, got \"scenario.json\""},
  };
  NoSink sink;
  for (const auto& [value, reason] : cases) {
    const auto backend = make_backend(value);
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
  // The device list of this sound system reads an unreadable one as no devices.
  ASSERT_TRUE(sim->input_devices());
  EXPECT_TRUE(sim->input_devices()->empty());
  const auto mic = sim->open_input("Mic", sink);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), "could not enumerate microphones");
  EXPECT_NE(mic.error().chain().find("/nonexistent/tesk-scenario.json"), std::string::npos) << mic.error().chain();
}

}  // namespace
}  // namespace tesk::capture
