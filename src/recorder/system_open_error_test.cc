/*
 * Opens captures on simulated hardware that makes them fail, and compares the exact text
 * system_open_error() produces from each failure. A second test feeds it hand-made errors to pin
 * down what counts as a permission refusal.
 */
#include "recorder/system_open_error.h"

#include <gtest/gtest.h>

#include "system_audio/system_capture.h"
#include "testing/sim_hardware.h"

namespace tesk::recorder {
namespace {

using nlohmann::json;

TEST(SystemAudioOpen, NamesTheMissingPermission) {
  struct Case {
    json top;
    std::string error;
  };
  // The first two cases differ only in the status number: 1852797029 appears in the text as 'nope'
  // and gets the permission wording, while 2003332927 appears as 'who?' and gets the general one.
  const Case cases[] = {
      {{{"tap", {{"create_status", 1852797029}}}},
       "System Audio Recording permission is required: AudioHardwareCreateProcessTap failed with OSStatus "
       "1852797029 ('nope')"},
      {{{"tap", {{"create_status", 2003332927}}}},
       "could not start system audio capture: AudioHardwareCreateProcessTap failed with OSStatus 2003332927 ('who?')"},
      {{{"os_version", "14.3.1"}},
       "could not start system audio capture: macOS 14.4 or newer is required (running 14.3.1)"},
      {{{"tap", {{"asbd", {{"bits_per_channel", 16}}}}}},
       "could not start system audio capture: unsupported tap PCM format"},
  };
  testing::SimHardware sim;
  for (const auto& c : cases) {
    sim.set(c.top);
    const auto capture = tesk_system_audio_cleanroom::SystemCapture::open(sim.capture());
    ASSERT_FALSE(capture) << c.top;
    const Error error = system_open_error(capture.error());
    EXPECT_EQ(error.message(), c.error);
    // The prefix must not replace the capture's own error, which stays reachable, unprefixed, as
    // the cause.
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->message(), capture.error().message());
  }
}

// The quotes are part of the search: a bare nope does not match, the quoted code matches anywhere
// in the text.
TEST(SystemAudioOpen, RewordingLooksForTheQuotedCodeOnly) {
  EXPECT_EQ(system_open_error(Error("nope")).message(), "could not start system audio capture: nope");
  EXPECT_EQ(system_open_error(Error("x ('nope') y")).message(),
            "System Audio Recording permission is required: x ('nope') y");
}

}  // namespace
}  // namespace tesk::recorder
