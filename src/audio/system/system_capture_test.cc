/*
 * Checks system audio capture against simulated hardware: the user-facing text a failed open
 * produces, and what is kept or counted as lost when nobody reads. Tests that open a capture
 * install their scenario with use_sim_hardware first, while the rewording is also called directly
 * on short strings.
 */
#include "audio/system/system_capture.h"

#include <gtest/gtest.h>

#include "testing/sim_hardware.h"

namespace tesk::audio::system {
namespace {

using nlohmann::json;

TEST(SystemAudioOpen, NamesTheMissingPermission) {
  struct Case {
    json top;
    std::string error;
  };
  // The first two cases differ just in the status code, and the quoted 'nope' alone selects the
  // permission text. The last two fail for reasons other than a status and get the general prefix.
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
  for (const auto& c : cases) {
    testing::use_sim_hardware(c.top);
    const auto capture = SystemCapture::open();
    ASSERT_FALSE(capture) << c.top;
    EXPECT_EQ(capture.error().message(), c.error);
  }
}

TEST(SystemAudioOpen, RewordingLooksForTheQuotedCodeOnly) {
  // Without the single quotes the word is ordinary text, so it must not be taken for a permission
  // refusal.
  EXPECT_EQ(reword_open_error("nope"), "could not start system audio capture: nope");
  EXPECT_EQ(reword_open_error("x ('nope') y"), "System Audio Recording permission is required: x ('nope') y");
}

TEST(SystemAudioOpen, OpensAndCountsDrops) {
  // 16 frames a callback, one piece each; nobody pops, so after 31 pieces the ring is full.
  testing::use_sim_hardware({{"tap", {{"sample_rate", 16000}, {"buffer_frames", 16}}}});
  auto capture = SystemCapture::open();
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(capture->sample_rate(), 16000U);
  std::uint64_t dropped = 0;
  // take_dropped resets the count, so each poll adds its share to the total until three pieces of
  // 16 frames are lost.
  ASSERT_TRUE(testing::wait_until([&] { return (dropped += capture->take_dropped()) >= 3 * 16; }));
  EXPECT_EQ(dropped % 16, 0U) << "whole pieces are dropped";
  ASSERT_TRUE(capture->stop());
  dropped += capture->take_dropped();  // those lost since, up to the stop
  EXPECT_EQ(capture->take_dropped(), 0U);  // and none after it
  int kept = 0;
  while (const auto chunk = capture->pop_chunk()) {
    EXPECT_EQ(chunk->samples.size(), 16U);
    ++kept;
  }
  // Popping starts after the stop, so no new piece can take a freed place and raise the count.
  EXPECT_EQ(kept, 31);
  EXPECT_EQ(dropped % 16, 0U);
}

}  // namespace
}  // namespace tesk::audio::system
