/*
 * Holds is_valid and to_valid_lossy to one shared table, so each row fixes both the verdict and
 * the repair.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tesk::utf8 {
namespace {

TEST(Utf8, ValidatesAndRepairs) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  // Repair skips one byte per failure, so a rejected sequence gives several marks: ED refuses A0
  // as its second byte, then A0 and 80 fail as lead bytes, making three.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x80\x9C \xF0\x9F\x8E\xA4", true, "caf\xC3\xA9 \xE2\x80\x9C \xF0\x9F\x8E\xA4"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                                                  // truncated
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
    EXPECT_EQ(to_valid_lossy(c.text), c.repaired) << c.text;
  }
}

}  // namespace
}  // namespace tesk::utf8
