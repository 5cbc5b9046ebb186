// Numbers whose digits are all zeros are read as zero whatever their exponent or the length of
// their fraction, while keeping their kind: a zero written as a double is still not an integer,
// and a zero inside a string is still text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/app_state.h"
#include "lib/settings.h"

namespace tesk {
namespace {

std::string state_with_level(const std::string& level) {
  return R"({"status": "idle", "elapsed_sec": 0, "mic": {"device": "0e200", "level_ok": true, "level": )" + level +
         R"(}, "system": {"device": "s"}, "updated_at": "2025-03-07T09:05:12Z"})";
}

TEST(RecordZeroNumbers, ReadAsZeroOfTheirSign) {
  struct Case {
    const char* level;
    bool negative;
  };
  const Case cases[] = {
      {"0e200", false},
      {"0E+38", false},
      {"-0e400", true},
      {"0.0e-400", false},
      {"0.00000000000000000000000", false},
      {"-0.000000000000000000000000000000000000000000", true},
      {"0.0000000000000000000000e30", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const auto state = AppState::parse(state_with_level(c.level));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->mic.level, 0.0f);
    EXPECT_EQ(std::signbit(state->mic.level), c.negative);
    EXPECT_EQ(state->mic.device, "0e200");
  }
}

TEST(RecordZeroNumbers, KeepTheirKind) {
  // A zero written as a double is not an integer, however it is spelled.
  for (const char* elapsed : {"0e200", "0.000000000000000000000000", "0.0"}) {
    SCOPED_TRACE(elapsed);
    std::string text = state_with_level("0");
    text.replace(text.find("\"elapsed_sec\": 0"), 16, std::string("\"elapsed_sec\": ") + elapsed);
    EXPECT_FALSE(AppState::parse(text).has_value());
  }
  // Malformed numbers stay malformed.
  for (const char* level : {"0e", "0.e200", "00e200", "-e5", "0e200e5"}) {
    SCOPED_TRACE(level);
    EXPECT_FALSE(AppState::parse(state_with_level(level)).has_value());
  }
  // Inside strings nothing is touched, escaped quotes included.
  const auto settings = Settings::parse(R"({"mic_override": "\"0e200 0.0000000000000000000000000", "mixed_file": true})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->mic_override, "\"0e200 0.0000000000000000000000000");
}

}  // namespace
}  // namespace tesk
