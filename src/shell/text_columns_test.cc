#include "shell/text_columns.h"

#include <gtest/gtest.h>

namespace tesk::shell {
namespace {

TEST(TextColumns, CountsColumnsNotBytes) {
  struct Case {
    const char* text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"", 0},
      {"Built-in Microphone", 19},
      {"Micr\u00f3fono", 9},      // two-byte characters
      {"Cafe\u0301", 4},          // a combining accent takes no column
      {"\u5185\u7f6e\u9ea6", 6},  // wide characters take two
      {"\U0001F3A7 x", 4},        // an emoji too
      {"a\xff!", 3},              // a stray byte shows as one replacement character
      {"\xe2\x80", 2},            // so does each byte of a cut sequence
      {"\xc0\xaf", 2},            // and of an overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(text_columns(c.text), c.columns) << c.text;
}

TEST(TextColumns, CutsAndShortensBetweenCharacters) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* cut;
    const char* shortened;
  };
  const Case cases[] = {
      {"Speakers", 8, "Speakers", "Speakers"},
      {"Speakers", 5, "Speak", "Spea\u2026"},
      {"Speakers", 1, "S", "\u2026"},
      {"Speakers", 0, "", ""},
      {"Built-in Speakers", 10, "Built-in S", "Built-in\u2026"},  // no blank before the ellipsis
      {"Micr\u00f3fono", 5, "Micr\u00f3", "Micr\u2026"},
      {"Cafe\u0301s", 4, "Cafe\u0301", "Caf\u2026"},  // the accent stays with its letter
      {"\u5185\u7f6e\u9ea6", 5, "\u5185\u7f6e", "\u5185\u7f6e\u2026"},
      {"\u5185\u7f6e\u9ea6", 4, "\u5185\u7f6e", "\u5185\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_columns(c.text, c.max), c.cut) << c.text << " " << c.max;
    EXPECT_EQ(shorten_to_columns(c.text, c.max), c.shortened) << c.text << " " << c.max;
    EXPECT_LE(text_columns(shorten_to_columns(c.text, c.max)), c.max);
  }
}

TEST(TextColumns, WrapsAtBlanksWithinWidthAndRows) {
  struct Case {
    const char* text;
    std::size_t width;
    std::size_t rows;
    std::vector<std::string> wrapped;
  };
  const Case cases[] = {
      {"", 10, 3, {}},
      {"The disk is full", 20, 3, {"The disk is full"}},
      {"The disk is full: cannot write", 12, 3, {"The disk is", "full: cannot", "write"}},
      {"one two three four five six", 9, 2, {"one two", "three fo\u2026"}},
      {"/home/user/tesk/recordings/x", 10, 3, {"/home/user", "/tesk/reco", "rdings/x"}},
      {"\u5185\u7f6e\u9ea6", 1, 3, {"\u5185", "\u7f6e", "\u9ea6"}},  // a wide character alone in a narrow row
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_to_columns(c.text, c.width, c.rows), c.wrapped) << c.text;
  }
}

}  // namespace
}  // namespace tesk::shell
