/*
 * Runs the version check on raw values and compares the outcome and the error text.
 */
#include "core_audio/os_version.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tesk::core_audio {
namespace {

using namespace std::string_literals;

TEST(OsVersion, NeedsFourteenFourOrNewer) {
  struct Case {
    // Filled from s literals, which keep the trailing NUL that a conversion from a plain character
    // pointer would drop.
    std::string raw;
    const char* error;  // null: passes
  };
  // 14.4 and 14.3.1 lie on either side of the limit. 4294967296 is one more than 32 bits can hold,
  // so it counts as unparsable, not as a very new version.
  const Case cases[] = {
      {"14.4\0"s, nullptr},
      {"14.4.1\0"s, nullptr},
      {"15.0\0"s, nullptr},
      {"15.1"s, nullptr},  // no terminating NUL
      {"26.0\0"s, nullptr},
      {"+15.+0\0"s, nullptr},
      {"14.3.1\0"s, "macOS 14.4 or newer is required (running 14.3.1)"},
      {"13.6\0"s, "macOS 14.4 or newer is required (running 13.6)"},
      {"15\0"s, "macOS 14.4 or newer is required (running 15)"},
      {"15.\0"s, "macOS 14.4 or newer is required (running 15.)"},
      {"\0"s, "macOS 14.4 or newer is required (running )"},
      {"fifteen.1\0"s, "macOS 14.4 or newer is required (running fifteen.1)"},
      {"15.1 \0"s, "macOS 14.4 or newer is required (running 15.1 )"},
      {"-15.1\0"s, "macOS 14.4 or newer is required (running -15.1)"},
      {"4294967296.0\0"s, "macOS 14.4 or newer is required (running 4294967296.0)"},
      {"15.\xff\0"s, "macOS version is not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto status = check_os_version(tesk::Result<std::string>(c.raw));
    if (c.error == nullptr) {
      // The message after << is evaluated only on failure, so error() is not called on a passing
      // status.
      EXPECT_TRUE(status) << c.raw << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.raw;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(OsVersion, ReadFailuresAndPlatformsWithoutAVersion) {
  const auto failed = check_os_version(tesk::Result<std::string>(tesk::Error::os(ENOENT)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read macOS version");
  // The system's error code has to survive as the cause.
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->os_code(), ENOENT);

  // One byte over the 64-byte limit, so the length alone refuses it.
  const auto too_long = check_os_version(tesk::Result<std::string>(std::string(65, '1')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "read macOS version");

  // An absent value passes, unlike the failed read above.
  EXPECT_TRUE(check_os_version(std::nullopt));
}

}  // namespace
}  // namespace tesk::core_audio
