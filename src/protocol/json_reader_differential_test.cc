// The request reader against RapidJSON on random lines: random bytes and mutations of valid
// request lines (numbers, escapes, nesting, repeated keys, trailing garbage, invalid UTF-8). Both
// must accept and refuse the same lines, apart from the few classes of input where they differ by
// design, each named below. TESK_TEST_SEED=N repeats a run.

#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_reader.h"

namespace tesk::protocol {
namespace {

struct Verdict {
  bool accepted = false;
  std::string why;  // the refusal
};

// One whole line as the request reader sees it: one value, then nothing but white space.
Verdict read_with_reader(std::string_view line) {
  JsonReader reader(line);
  const auto value = reader.read_value();
  if (!value) return {false, value.error().message()};
  if (reader.peek_past_space()) return {false, reader.peek_error("trailing characters").message()};
  return {true, {}};
}

// Where RapidJSON refused a number a double cannot hold.
constexpr std::string_view kRapidJsonNumberTooBig = "rapidjson: number too big";

// The same line through RapidJSON: strict UTF-8, numbers only checked (never converted), and the
// iterative parser, which has no nesting limit of its own. The bytes go in as they are: RapidJSON's
// encoded stream would drop a byte order mark (and even a lone 0xBF) before parsing.
Verdict read_with_rapidjson(std::string_view line) {
  rapidjson::MemoryStream in(line.data(), line.size());
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(in, ignore);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) return {false, std::string(kRapidJsonNumberTooBig)};
    return {false, std::string("rapidjson: ") + rapidjson::GetParseError_En(result.Code()) + " at offset " +
                       std::to_string(result.Offset())};
  }
  // RapidJSON takes a NUL byte for the end of its input: a line it did not read to the end was
  // not accepted as a whole.
  if (in.Tell() != line.size()) return {false, "rapidjson: stopped at a NUL byte"};
  return {true, {}};
}

// The reader's own limits, where RFC 8259 leaves the choice to the implementation. A line in one
// of these classes may be refused by one side and taken by the other:
//  - nesting: the reader refuses more than 127 levels (its recursion is bounded);
//  - number range: the reader refuses numbers beyond the double range and reads those too close
//    to zero as zero; RapidJSON refuses exponents past its own bound (0e400 among them);
//  - escaped UTF-16 surrogates: the reader refuses an unpaired one, as its text would not be
//    valid Unicode; RapidJSON lets an unpaired trailing one (\uDC00) through.
// Repeated keys are not among them: both accept them at this level (refusing a repeated member
// is the request parser's rule, above the JSON reader).
bool differs_by_design(const Verdict& reader, const Verdict& rapidjson) {
  if (!reader.accepted && rapidjson.accepted) {
    return reader.why.starts_with("recursion limit exceeded") || reader.why.starts_with("number out of range") ||
           reader.why.starts_with("lone leading surrogate in hex escape");
  }
  if (reader.accepted && !rapidjson.accepted) return rapidjson.why == kRapidJsonNumberTooBig;
  return false;
}

// A line with every byte outside printable ASCII shown as \xNN.
std::string printable(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Makes the lines: valid requests and values, then each mutated in one or a few ways.
class LineMaker {
 public:
  explicit LineMaker(unsigned seed) : random_(seed) {}

  std::string next() {
    switch (pick(10)) {
      case 0: return random_bytes();
      case 1: return nested(pick_from(kValid));
      case 2: return with_repeated_key();
      default: {
        std::string line = pick_from(kValid);
        const int mutations = 1 + pick(3);
        for (int i = 0; i < mutations; ++i) mutate(line);
        return line;
      }
    }
  }

 private:
  static inline const std::vector<std::string> kValid = {
      R"({"cmd":"status"})",
      R"({"cmd":"start","mic":"USB Mic"})",
      R"({"cmd":"start","mic":null})",
      R"({"cmd":"set_mic","mic":"Caf\u00e9 \ud83c\udfa4"})",
      R"({"cmd":"list","limit":10})",
      R"( { "cmd" : "set_mixed_file" , "enabled" : true } )",
      R"({"cmd":"stop","extra":[1,-2.5e3,0.125,{"a":[]},"\"\\\/\b\f\n\r\t"]})",
      R"({"cmd":"quit","n":-0,"big":18446744073709551615,"neg":-9223372036854775808})",
      R"([1E+2,1e-2,-0.0,false,null,{}])",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\"",
      R"("\u0000")",
      "123",
  };

  // Pieces that move a line across the edges of the grammar.
  // clang-format off
  static inline const std::vector<std::string> kFragments = {
      "\"", "\\", "\\u", "\\u00", "\\uD800", "\\uDC00", "\\uD83D\\uDE00", "\\uD800\\u0041", "\\x", "\\'",
      "e", "E+", "e-", ".", "-", "+", "0", "00", "01", "1.", ".5", "1e400", "1e-400", "0e400", "-0e99999",
      "18446744073709551616", "-9223372036854775809", "1.7976931348623157e308", "1.8e308", "4.9e-324", "2e-400",
      "100000000000000000000000000000000000000000e290",
      ",", ":", "[", "]", "{", "}", "[]", "{}", ",]", ",}", "null", "nul", "tru", "true", "false", "NaN",
      "Infinity", " ", "\t", "\r", "\n", "\f", "\v", "\x01", "\x1f", "\x7f", std::string(1, '\0'),
      "\xc0\x80", "\xc3", "\xe2\x82", "\xe2\x82\xac", "\xed\xa0\x80", "\xed\x9f\xbf", "\xf0\x9f\x8e\xa4",
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\x80", "\xef\xbb\xbf",
  };
  // clang-format on

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  const std::string& pick_from(const std::vector<std::string>& from) {
    return from[static_cast<std::size_t>(pick(static_cast<int>(from.size())))];
  }
  std::size_t position_in(const std::string& line) {
    return static_cast<std::size_t>(pick(static_cast<int>(line.size()) + 1));
  }

  std::string random_bytes() {
    std::string line(static_cast<std::size_t>(pick(24)), ' ');
    // Mostly the bytes JSON is made of, so that some lines get past the first few.
    static constexpr std::string_view kJsonBytes = "{}[]\":,.-+0123456789eEtrufalsn\\ ";
    for (char& c : line) {
      c = pick(2) == 0 ? kJsonBytes[static_cast<std::size_t>(pick(static_cast<int>(kJsonBytes.size())))]
                       : static_cast<char>(pick(256));
    }
    return line;
  }

  // A value inside arrays and objects, around the reader's nesting limit.
  std::string nested(const std::string& inner) {
    const int depth = pick(2) == 0 ? 120 + pick(16) : pick(8);
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
      if (pick(2) == 0) {
        open += "[";
        close.insert(0, "]");
      } else {
        open += "{\"k\":";
        close.insert(0, "}");
      }
    }
    return open + inner + close;
  }

  std::string with_repeated_key() {
    static const std::vector<std::string> kRepeated = {
        R"({"cmd":"status","cmd":"stop"})",
        R"({"cmd":"start","mic":"A","mic":null})",
        R"({"a":1,"a":{"a":[],"a":2}})",
    };
    std::string line = pick_from(kRepeated);
    if (pick(2) == 0) mutate(line);
    return line;
  }

  // A number made of the grammar's parts, some of them missing or doubled.
  std::string number() {
    std::string n;
    if (pick(3) == 0) n += "-";
    if (pick(8) == 0) n += "0";  // a leading zero before more digits
    const int digits = pick(6) == 0 ? 15 + pick(10) : pick(4);
    for (int i = 0; i < digits; ++i) n += static_cast<char>('0' + (i == 0 ? 1 + pick(9) : pick(10)));
    if (pick(2) == 0) {
      n += ".";
      for (int i = pick(4); i > 0; --i) n += static_cast<char>('0' + pick(10));
    }
    if (pick(2) == 0) {
      n += pick(2) == 0 ? "e" : "E";
      if (const int sign = pick(3); sign > 0) n += sign == 1 ? "+" : "-";
      const int exp_digits = pick(5);
      for (int i = 0; i < exp_digits; ++i) n += static_cast<char>('0' + pick(10));
    }
    return n;
  }

  void mutate(std::string& line) {
    switch (pick(8)) {
      case 0:  // drop a stretch
        if (!line.empty()) {
          const std::size_t at = position_in(line) % line.size();
          line.erase(at, 1 + static_cast<std::size_t>(pick(3)));
        }
        break;
      case 1:  // one byte replaced by any byte
        if (!line.empty()) line[position_in(line) % line.size()] = static_cast<char>(pick(256));
        break;
      case 2:
      case 3:  // a piece of the grammar put in
        line.insert(position_in(line), pick_from(kFragments));
        break;
      case 4: {  // a number put in, often in place of one
        const std::size_t digit = line.find_first_of("0123456789");
        if (digit != std::string::npos && pick(2) == 0) {
          const std::size_t end = line.find_first_not_of("0123456789.eE+-", digit);
          line.replace(digit, (end == std::string::npos ? line.size() : end) - digit, number());
        } else {
          line.insert(position_in(line), number());
        }
        break;
      }
      case 5:  // trailing garbage, or a second value
        line += pick(2) == 0 ? pick_from(kFragments) : " " + pick_from(kValid);
        break;
      case 6:  // a string's content escaped or broken
        if (const std::size_t quote = line.find('"'); quote != std::string::npos) {
          line.insert(quote + 1, pick_from(kFragments));
        }
        break;
      default:  // cut short
        line.resize(position_in(line));
        break;
    }
  }

  std::mt19937 random_;
};

TEST(JsonReaderDifferential, AcceptsAndRefusesTheSameLinesAsRapidJson) {
  const char* seed_text = std::getenv("TESK_TEST_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE("TESK_TEST_SEED=" + std::to_string(seed));

  LineMaker maker(seed);
  constexpr int kLines = 5000;
  int accepted = 0;
  int excluded = 0;
  int disagreements = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = maker.next();
    const Verdict ours = read_with_reader(line);
    const Verdict theirs = read_with_rapidjson(line);
    if (ours.accepted == theirs.accepted) {
      accepted += ours.accepted ? 1 : 0;
      continue;
    }
    if (differs_by_design(ours, theirs)) {
      ++excluded;
      continue;
    }
    // A few in full; the count tells the rest.
    if (++disagreements <= 10) {
      ADD_FAILURE() << "line " << i << ": " << printable(line)
                    << "\n  reader: " << (ours.accepted ? "accepted" : "refused: " + ours.why)
                    << "\n  RapidJSON: " << (theirs.accepted ? "accepted" : "refused: " + theirs.why);
    }
  }
  RecordProperty("accepted", accepted);
  RecordProperty("differing_by_design", excluded);
  EXPECT_EQ(disagreements, 0) << "of " << kLines << " lines";
  // The lines must reach both sides of the grammar for the comparison to mean anything.
  EXPECT_GT(accepted, kLines / 20);
  EXPECT_LT(accepted + excluded, kLines - kLines / 20);
}

// The edge cases behind the rules above, fixed, so they hold whatever the random lines were.
TEST(JsonReaderDifferential, AgreesOnTheEdgesOfTheGrammar) {
  struct Case {
    std::string_view line;
    bool accepted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"{}", true},
      {" [ ] ", true},
      {"-0", true},
      {"0.5e-3", true},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"+1", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:1}", false},
      {"\"\\uD83D\\uDE00\"", true},
      {"\"\\uD800\"", false},
      {"\"\\uD800\\u0041\"", false},
      {"\"\\x\"", false},
      {"\"a\tb\"", false},
      {"\"\xc3\xa9\"", true},
      {"\"\xc0\x80\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xe2\x82\"", false},
      {"\xef\xbb\xbf{}", false},
      {"{}\0"sv, false},
      {"{} {}", false},
      {"{\"a\":1,\"a\":2}", true},
      {"\f{}", false},
      {"NaN", false},
      {"nul", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.line));
    EXPECT_EQ(read_with_reader(c.line).accepted, c.accepted);
    EXPECT_EQ(read_with_rapidjson(c.line).accepted, c.accepted);
  }
}

// One line of each class the comparison excludes: the sides really differ there, and the rule
// recognises exactly that difference.
TEST(JsonReaderDifferential, DiffersByDesignOnlyInTheNamedClasses) {
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string line;
    bool reader_accepts;
  };
  const Case cases[] = {
      {deep, false},           // past the nesting limit
      {"10e308", false},       // beyond the double range
      {"0e400", true},         // zero, whatever the exponent; RapidJSON's exponent bound
      {"\"\\uDC00\"", false},  // an unpaired trailing surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.line));
    const Verdict ours = read_with_reader(c.line);
    const Verdict theirs = read_with_rapidjson(c.line);
    EXPECT_EQ(ours.accepted, c.reader_accepts) << ours.why;
    EXPECT_NE(ours.accepted, theirs.accepted);
    EXPECT_TRUE(differs_by_design(ours, theirs)) << ours.why << " / " << theirs.why;
  }
  // Just inside the limit, both read it.
  EXPECT_TRUE(read_with_reader(deepest_allowed).accepted);
  EXPECT_TRUE(read_with_rapidjson(deepest_allowed).accepted);
}

}  // namespace
}  // namespace tesk::protocol
