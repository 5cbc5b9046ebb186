#include <gtest/gtest.h>

#include "devices/catalogue.h"

namespace tesk::devices {
namespace {

struct NameCase {
  const char* name;
  bool is_virtual;
};

TEST(LooksVirtual, MatchesPatternsAnywhereWithoutRegardToCase) {
  const NameCase cases[] = {
      {"BlackHole 2ch", true},
      {"Meeting Aggregate", true},
      {"My LOOPBACK device", true},
      {"Built-in Microphone", false},
      {"Jump Desktop Audio", true},
      {"MULTI-INPUT", true},
      {"multi-output device", true},
      {"Soundflower (2ch)", true},
      {"VB-CABLE Output", true},
      {"VB Cable", false},      // the pattern has a hyphen
      {"Multi Output", false},  // and so does this one
      {"", false},
      {"USB Audio CODEC", false},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to an ASCII k…
      {"BLAC\u212AHOLE", true},
      // …while a dotted capital I becomes i + combining dot, which breaks the pattern.
      {"MULT\u0130-INPUT", false},
      {"Fullwidth \uFF22lackHole", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_virtual(c.name), c.is_virtual) << c.name;
  }
}

}  // namespace
}  // namespace tesk::devices
