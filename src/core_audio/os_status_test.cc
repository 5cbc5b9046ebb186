/*
 * Compares complete error texts for a range of status codes.
 */
#include "core_audio/os_status.h"

#include <gtest/gtest.h>

namespace tesk::core_audio {
namespace {

TEST(OsStatus, NamesTheOperationCodeAndFourCharacters) {
  struct Case {
    tesk::platform::OSStatus status;
    const char* text;
  };
  // The cases sit on the edges of the printable range: 0x20 and 0x7E are accepted, while 0x1F as
  // the first byte and 0x7F as the last are refused. That also shows that both ends of the code
  // are checked, not just one.
  const Case cases[] = {
      {1852797029, "AudioHardwareCreateProcessTap failed with OSStatus 1852797029 ('nope')"},
      {-50, "AudioHardwareCreateProcessTap failed with OSStatus -50 (non-FourCC)"},
      {0x20202020, "AudioHardwareCreateProcessTap failed with OSStatus 538976288 ('    ')"},
      {0x7E7E7E7E, "AudioHardwareCreateProcessTap failed with OSStatus 2122219134 ('~~~~')"},
      {0x1F414141, "AudioHardwareCreateProcessTap failed with OSStatus 524370241 (non-FourCC)"},
      {0x4141417F, "AudioHardwareCreateProcessTap failed with OSStatus 1094795647 (non-FourCC)"},
      {0, "AudioHardwareCreateProcessTap failed with OSStatus 0 (non-FourCC)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_error("AudioHardwareCreateProcessTap", c.status).message(), c.text);
  }
}

}  // namespace
}  // namespace tesk::core_audio
