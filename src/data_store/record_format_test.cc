/*
 * Checks the record text format from both ends: the exact output of render, which texts parse
 * accepts, and how ObjectReader treats widths, types, nulls and absent members. Most tests run a
 * table of cases and print the offending input on failure. A reader's failure sticks, so checks
 * that expect different outcomes either use a fresh reader or put the failing read last.
 */
#include "data_store/record_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tesk::record {
namespace {

TEST(RecordRender, PrettyPrintsInInsertionOrder) {
  Json j = Json::object();
  // "zeta" goes in before "alpha" so that a map sorting its keys would fail the comparison.
  j["zeta"] = "z";
  j["alpha"] = Json::array({1, 2});
  j["empty"] = Json::array();
  j["nested"] = Json::object();
  j["nested"]["b"] = true;
  j["nested"]["a"] = nullptr;
  j["empty_object"] = Json::object();
  EXPECT_EQ(render(j),
            "{\n"
            "  \"zeta\": \"z\",\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"b\": true,\n"
            "    \"a\": null\n"
            "  },\n"
            "  \"empty_object\": {}\n"
            "}");
}

TEST(RecordRender, EscapesStringsAndKeepsUnicode) {
  Json j = Json::object();
  // The literal is split before "caf" because a hex escape takes every hex digit that follows, and
  // c, a and f are all hex digits.
  j["s"] = std::string(
      "q\"b\\n\n\t\x01 \xE2\x80\x9C"
      "caf\xC3\xA9");
  EXPECT_EQ(render(j),
            "{\n  \"s\": \"q\\\"b\\\\n\\n\\t\\u0001 \xE2\x80\x9C"
            "caf\xC3\xA9\"\n}");
}

TEST(RecordRender, LevelsUseTheShortestFloatForm) {
  struct Case {
    float value;
    const char* text;
  };
  // 1.5e-45 rounds to the smallest float above zero, whose shortest form is 1e-45. 1e20 and 1e-7
  // check that the plus sign and the padding zero of the exponent are dropped.
  const Case cases[] = {
      {0.0F, "0.0"},
      {1.0F, "1.0"},
      {0.5F, "0.5"},
      {0.1F, "0.1"},
      {0.3F, "0.3"},
      {0.123456F, "0.123456"},
      {1e-7F, "1e-7"},
      {-0.25F, "-0.25"},
      {1e20F, "1e20"},
      {3.4028235e38F, "3.4028235e38"},
      {1.5e-45F, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(level(c.value)), c.text) << c.value;
    // Null is not a number, so only the finite levels can be read back. The others also show that
    // parse takes a bare number as the root.
    if (std::string(c.text) != "null") {
      // Reads back to the same float.
      auto parsed = parse(c.text);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(static_cast<float>(parsed->root().GetDouble()), c.value);
    }
  }
}

TEST(RecordParse, AppliesTheReadingRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The 10000 brackets are well-formed JSON: the iterative parser gets through them, and the depth
  // limit of 32 in the key check then rejects them. The 30-digit integer overflows 64 bits and is
  // kept as a double, so it parses.
  const Case cases[] = {
      {R"({"a": 1})", true},
      {"  \n{\"a\": 1}\n\t ", true},  // whitespace around the object
      {R"({"a": 1} x)", false},       // trailing text
      {R"({"a": 1}{})", false},
      {R"({"a": 1, "a": 1})", false},            // duplicate key
      {R"({"o": {"k": 1, "k": 2}})", false},     // duplicate in a nested object
      {R"({"o": [{"k": 1}, {"k": 2}]})", true},  // same key in sibling objects is fine
      {R"({"k": {"k": 1}})", true},
      {"", false},
      {"{", false},
      {R"({"a": "caf)"
       "\xC3"
       R"("})",
       false},  // truncated UTF-8 sequence
      {R"({"a": ")"
       "\xFF"
       R"("})",
       false},
      {std::string(10000, '[') + std::string(10000, ']'), false},  // absurd nesting
      {R"({"n": 123456789012345678901234567890})", true},          // too big for an integer: a float
      {"\xEF\xBB\xBF{}", false},                                   // byte-order mark
      {R"({"a": 1e999})", false},                                  // not a finite number
      {R"({"a": NaN})", false},
      {R"({"a": "\u00e9\ud83c\udfa4"})", true},  // escaped pair
  };
  for (const auto& c : cases) {
    // The cut to 60 characters keeps the 20000-character nesting case from flooding the failure
    // message.
    EXPECT_EQ(parse(c.text) != nullptr, c.valid) << c.text.substr(0, 60);
  }
}

TEST(RecordReader, ChecksIntegerWidthsAndTypes) {
  struct Case {
    const char* value;
    bool u32_ok;
    bool u64_ok;
  };
  // The limits are 2^32 - 1 and 2^64 - 1. One past the second, 18446744073709551616 is stored as a
  // double and so is refused as an integer, just like 1.0 and 1e3.
  const Case cases[] = {
      {"0", true, true},
      {"4294967295", true, true},
      {"4294967296", false, true},
      {"18446744073709551615", false, true},
      {"18446744073709551616", false, false},
      {"-1", false, false},
      {"1.0", false, false},
      {"1e3", false, false},
      {"\"7\"", false, false},
      {"null", false, false},
      {"true", false, false},
  };
  for (const auto& c : cases) {
    auto j = parse(std::string(R"({"n": )") + c.value + "}");
    ASSERT_TRUE(j) << c.value;
    ObjectReader r32(j->root());
    (void)r32.u32("n");
    EXPECT_EQ(!r32.failed(), c.u32_ok) << c.value;
    // A second reader is needed because 4294967296 fails as u32, and that failure would stick and
    // hide the valid u64 read.
    ObjectReader r64(j->root());
    (void)r64.u64("n");
    EXPECT_EQ(!r64.failed(), c.u64_ok) << c.value;
  }
}

TEST(RecordReader, TextMustBeUtf8AfterUnescaping) {
  auto j = parse(R"({"lone": "\udc00", "pair": "\ud83c\udfa4"})");
  if (j == nullptr) return;  // rejecting the lone surrogate while parsing is just as good
  ObjectReader r(j->root());
  // The good member is read first, since the failure from "lone" could not be undone.
  EXPECT_EQ(r.string("pair"), "\xF0\x9F\x8E\xA4");
  EXPECT_FALSE(r.failed());
  (void)r.string("lone");
  EXPECT_TRUE(r.failed());
}

TEST(RecordReader, LevelsAcceptAnyNumber) {
  auto j = parse(R"({"small": 0.25, "int": 3, "huge": 1e300, "tiny": -1e300})");
  ASSERT_TRUE(j);
  ObjectReader r(j->root());
  EXPECT_EQ(r.level_or("small", 0.0F), 0.25F);
  EXPECT_EQ(r.level_or("int", 0.0F), 3.0F);
  // 1e300 fits a double but lies far beyond the largest float, about 3.4e38, so it becomes
  // infinity without failing the record.
  EXPECT_EQ(r.level_or("huge", 0.0F), std::numeric_limits<float>::infinity());
  EXPECT_EQ(r.level_or("tiny", 0.0F), -std::numeric_limits<float>::infinity());
  EXPECT_FALSE(r.failed());
}

TEST(RecordParse, DuplicateKeysAreFoundInLargeObjects) {
  std::string text = "{";
  // More than 16 members sends the key check down its sorting path rather than the pairwise one.
  // The text ends in a comma, so each variant adds one last member.
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\": 1,";
  std::string unique = text + "\"last\": 1}";
  // The second "k17" stands thousands of members after the first, so the two become neighbours
  // only once the names are sorted.
  std::string duplicated = text + "\"k17\": 1}";
  EXPECT_TRUE(parse(unique));
  EXPECT_FALSE(parse(duplicated));
}

TEST(RecordReader, OptionalAndDefaultedMembers) {
  auto j = parse(R"({"s": null, "b": null, "l": 7, "x": "text"})");
  ASSERT_TRUE(j);
  {
    ObjectReader r(j->root());
    EXPECT_FALSE(r.optional_string("s").has_value());
    EXPECT_FALSE(r.optional_string("missing").has_value());
    EXPECT_EQ(r.optional_string("x"), "text");
    EXPECT_EQ(r.level_or("l", 0.0F), 7.0F);
    EXPECT_EQ(r.level_or("missing", 0.25F), 0.25F);
    EXPECT_TRUE(r.boolean_or("missing", true));
    EXPECT_FALSE(r.failed());
  }
  {
    // The key exists, so the fallback is not used: defaults replace absent members, not null ones.
    ObjectReader r(j->root());
    (void)r.boolean_or("b", true);  // present but null is not a boolean
    EXPECT_TRUE(r.failed());
  }
  {
    ObjectReader r(j->root());
    (void)r.optional_string("l");  // a number where a string belongs
    EXPECT_TRUE(r.failed());
  }
  {
    // The constructor itself fails on a value that is not an object, before any member is read.
    Value not_object(rapidjson::kArrayType);
    ObjectReader r(not_object);
    EXPECT_TRUE(r.failed());
  }
}

}  // namespace
}  // namespace tesk::record
