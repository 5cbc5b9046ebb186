// Numbers in records: a level takes any JSON number, read as the nearest value (infinite beyond
// the float range, zero below it, the sign kept); an integer field takes only integer literals
// that fit; numbers inside strings are text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "data_store/app_state.h"
#include "data_store/settings.h"

namespace tesk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLargest = std::numeric_limits<float>::max();

std::string state_with(const std::string& elapsed, const std::string& level) {
  return R"({"status": "idle", "elapsed_sec": )" + elapsed +
         R"(, "mic": {"device": "0e200", "level_ok": true, "level": )" + level +
         R"(}, "system": {"device": "s"}, "updated_at": "2025-03-07T09:05:12Z"})";
}

TEST(RecordNumbers, LevelsTakeAnyNumber) {
  struct Case {
    std::string level;
    float want;
    bool negative;
  };
  const Case cases[] = {
      {"0.1", 0.1f, false},
      {"-0.25e1", -2.5f, true},
      // Zeros whatever the exponent or the length of the fraction.
      {"0e200", 0.0f, false},
      {"0E+38", 0.0f, false},
      {"-0e300", 0.0f, true},
      {"0.0e-400", 0.0f, false},
      {"0.00000000000000000000000", 0.0f, false},
      {"-0.000000000000000000000000000000000000000000", 0.0f, true},
      // Beyond the range of doubles in either direction.
      {"1.8e308", kInf, false},
      {"-1.8e308", -kInf, true},
      // Around the largest float: up to halfway to 2^128 it is the nearest float.
      {"3.4028235e38", kLargest, false},
      {"-3.40282356e38", -kLargest, true},
      {"3.4028236e38", kInf, false},
      {"-3.4028236e38", -kInf, true},
      {"0." + std::string(400, '0') + "1", 0.0f, false},
      {"-1e-400", 0.0f, true},
      {"1e-99999999999999999999999", 0.0f, false},
      {"0.0001e-99999999999999999999999", 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const auto state = AppState::parse(state_with("0", c.level));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->mic.level, c.want);
    EXPECT_EQ(std::signbit(state->mic.level), c.negative);
    EXPECT_EQ(state->mic.device, "0e200");
  }
}

TEST(RecordNumbers, EveryFiniteLevelReadsBackAsWritten) {
  const float levels[] = {0.0f, -0.0f, 0.1f, 1e-45f, -1.17549435e-38f, 16777217.0f, kLargest, -kLargest};
  for (const float level : levels) {
    SCOPED_TRACE(level);
    AppState state = AppState::idle("m", "s");
    state.mic.level = level;
    state.system.level = -level;
    const auto read = AppState::parse(state.to_record());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, state);
  }
}

TEST(RecordNumbers, IntegersOnlyAsIntegerLiterals) {
  struct Case {
    const char* elapsed;
    bool valid;
  };
  const Case cases[] = {
      {"0", true},
      {"-0", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"-1", false},
      {"0.0", false},
      {"0e200", false},
      {"1e3", false},
      {"0.000000000000000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(AppState::parse(state_with(c.elapsed, "0")).has_value(), c.valid);
  }
}

TEST(RecordNumbers, MalformedNumbersAndStrings) {
  for (const char* level : {"0e", "0.e200", "00e200", "-e5", "0e200e5", "0e0e200", "0.0.0e200", "+1", ".5", "1e+"}) {
    SCOPED_TRACE(level);
    EXPECT_FALSE(AppState::parse(state_with("0", level)).has_value());
  }
  // Inside strings nothing is read as a number, escaped quotes included.
  const auto settings =
      Settings::parse(R"({"mic_override": "\"0e200 0.0000000000000000000000000", "mixed_file": true})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->mic_override, "\"0e200 0.0000000000000000000000000");
}

}  // namespace
}  // namespace tesk
