/*
 * Pins the exact wording of two helpers that produce text for the user, so a change of phrasing or
 * layout has to be made here as well.
 */
#include "data_store/messages.h"

#include <gtest/gtest.h>

namespace tesk {
namespace {

TEST(FormatElapsed, MinutesBelowAnHourAndHoursFromThere) {
  // The pairs cover both sides of the hour: 3725 is 1 h, 2 min and 5 s, and 25 hours stay 25
  // instead of rolling over into days.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0:00"},
      {5, "0:05"},
      {65, "1:05"},
      {3599, "59:59"},
      {3600, "1:00:00"},
      {3725, "1:02:05"},
      {25 * 3600 + 61, "25:01:01"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_elapsed(seconds), text) << seconds;
}

TEST(MicUnavailableMessage, NamesTheMicrophoneInTypographicQuotes) {
  EXPECT_EQ(mic_unavailable_message("USB Mic"),
            "\u201CUSB Mic\u201D isn't connected. Pick another microphone (tesk-cli set-mic NAME, or m in tesk-shell) "
            "or switch to Auto (tesk-cli set-mic auto).");
  EXPECT_EQ(mic_unavailable_message(std::nullopt),
            "No microphone found. Connect a microphone or headset and try again.");
}

}  // namespace
}  // namespace tesk
