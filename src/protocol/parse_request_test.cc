/*
 * Checks parse_request from the outside: each test hands it whole lines and looks only at the
 * Request or the error message that comes back. Two tables hold the fixed cases, one of lines that
 * must be accepted and one of lines that must be refused with an exact message and position. A
 * round trip then builds requests from kCommands, writes them with to_line() and parses them
 * again. The last two tests cover an integer one past the 64-bit range and nesting past the
 * reader's limit. The tests share describe() and Case but no state, so they can run in any order.
 */
#include "protocol/parse_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::protocol {
namespace {

// A request as one comparable line of text.
std::string describe(const Request& request) {
  // A name is put in quotes and an absent one is the bare word none, so a microphone really called
  // "none" still compares differently. The name goes in unescaped, which is why an expected text
  // can hold quotes inside quotes.
  const auto mic = [](const std::optional<std::string>& m) { return m ? "\"" + *m + "\"" : std::string("none"); };
  // Only the member that belongs to the command is printed. A wrong value in another field of the
  // Request would not show up in a comparison of these texts.
  switch (request.kind) {
    case Command::start: return "start mic=" + mic(request.mic);
    case Command::stop: return "stop";
    case Command::status: return "status";
    case Command::list: return "list limit=" + std::to_string(request.limit);
    case Command::devices: return "devices";
    case Command::settings: return "settings";
    case Command::set_mixed_file: return std::string("set_mixed_file enabled=") + (request.enabled ? "true" : "false");
    case Command::set_mic: return "set_mic mic=" + mic(request.mic);
    case Command::quit: return "quit";
  }
  // Reached only when kind holds a value that no case above names. No expected text is "?", so
  // such a request fails its comparison.
  return "?";
}

struct Case {
  // Built from a plain literal, a view ends at the first NUL byte. A line with a NUL inside would
  // need the sv suffix, or the parser would get only the part before it.
  std::string_view line;
  std::string_view expected;  // describe() of the request, or the error message
};

// The defaults are pinned here as well: a list without a limit must give 5, and a start or set_mic
// without a mic must give none.
TEST(ParseRequest, AcceptsEveryCommandWithItsMembers) {
  const Case cases[] = {
      {R"({"cmd":"start"})", "start mic=none"},
      {R"({"cmd":"start","mic":null})", "start mic=none"},
      {R"({"cmd":"start","mic":"USB Mic"})", R"(start mic="USB Mic")"},
      {R"({"cmd":"stop"})", "stop"},
      {R"({"cmd":"status"})", "status"},
      {R"({"cmd":"list"})", "list limit=5"},
      {R"({"cmd":"list","limit":20})", "list limit=20"},
      {R"({"cmd":"list","limit":0})", "list limit=0"},
      {R"({"cmd":"list","limit":18446744073709551615})", "list limit=18446744073709551615"},
      {R"({"cmd":"devices"})", "devices"},
      {R"({"cmd":"settings"})", "settings"},
      {R"({"cmd":"set_mixed_file","enabled":false})", "set_mixed_file enabled=false"},
      {R"({"cmd":"set_mixed_file","enabled":true})", "set_mixed_file enabled=true"},
      {R"({"cmd":"set_mic"})", "set_mic mic=none"},
      {R"({"cmd":"set_mic","mic":null})", "set_mic mic=none"},
      {R"({"cmd":"set_mic","mic":"Built-in Microphone"})", R"(set_mic mic="Built-in Microphone")"},
      {R"({"cmd":"quit"})", "quit"},
      // Member order, white space, escapes.
      {R"({"enabled":true,"cmd":"set_mixed_file"})", "set_mixed_file enabled=true"},
      {" \t{ \"cmd\" : \"status\" }\r ", "status"},
      {R"({"c\u006dd":"st\u0061tus"})", "status"},
      {R"({"cmd":"start","mic":"Caf\u00e9 \ud83c\udfa4 \"1\" \\ \/"})", R"(start mic="Café 🎤 "1" \ /")"},
      {R"({"cmd":"set_mic","mic":"Студия"})", R"(set_mic mic="Студия")"},
      // Members a command does not use are ignored, whatever they hold, repeated or not.
      {R"({"cmd":"status","limit":"x","mic":5,"enabled":null})", "status"},
      {R"({"cmd":"stop","x":[1,{"a":[true,false,null]}],"x":-1.5e-3,"y":{}})", "stop"},
      {R"({"cmd":"list","mic":[],"enabled":"no","limit":3})", "list limit=3"},
      {R"({"cmd":"status","tiny":1e-400,"neg":-0,"big":123456789012345678901234567890})", "status"},
  };
  for (const Case& c : cases) {
    const auto request = parse_request(c.line);
    // Must be an ASSERT, since the next line dereferences the request. It also ends the whole test
    // at the first refused line, so later rows are not tried in that run.
    ASSERT_TRUE(request.ok()) << c.line << " -> " << request.error().message();
    EXPECT_EQ(describe(*request), c.expected) << c.line;
  }
}

// Messages are compared in full, so rewording one or moving its position breaks rows here. The
// unknown variant text lists the commands in the order of kCommands, so adding or reordering a
// command changes those rows too.
TEST(ParseRequest, RefusesWithDescriptionAndPosition) {
  // The column shows when a problem is noticed. A second "cmd" is refused once its colon is taken,
  // at column 22, before its value is read. A second "limit" is kept as a member and refused only
  // after the object has been read, at the end of its value, column 33. A missing "enabled" is
  // reported just past the closing brace, column 24. Ignored members must still be valid JSON, so
  // 1e400 in "x" refuses a status request.
  const Case cases[] = {
      // Shape of the request.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `cmd` at line 1 column 2"},
      {R"({"mic":"x"} )", "missing field `cmd` at line 1 column 11"},
      {R"({"cmd":"Start"})",
       "unknown variant `Start`, expected one of `start`, `stop`, `status`, `list`, `devices`, `settings`, "
       "`set_mixed_file`, `set_mic`, `quit` at line 1 column 14"},
      {R"({"cmd":""})",
       "unknown variant ``, expected one of `start`, `stop`, `status`, `list`, `devices`, `settings`, "
       "`set_mixed_file`, `set_mic`, `quit` at line 1 column 9"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"({"cmd":"status","cmd":"stop"})", "duplicate field `cmd` at line 1 column 22"},
      {"[1]", "invalid type: sequence, expected internally tagged enum Request at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {R"("status")", R"(invalid type: string "status", expected internally tagged enum Request at line 1 column 8)"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      // Members of the command.
      {R"({"cmd":"set_mixed_file"})", "missing field `enabled` at line 1 column 24"},
      {R"({"cmd":"set_mixed_file","enabled":null})", "invalid type: null, expected a boolean at line 1 column 38"},
      {R"({"cmd":"set_mixed_file","enabled":"a\"b\n"})",
       R"(invalid type: string "a\"b\n", expected a boolean at line 1 column 42)"},
      {R"({"cmd":"list","limit":"x"})", R"(invalid type: string "x", expected u64 at line 1 column 25)"},
      {R"({"cmd":"list","limit":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"cmd":"list","limit":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 25"},
      {R"({"cmd":"list","limit":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"cmd":"list","limit":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 24"},
      {R"({"cmd":"list","limit":null})", "invalid type: null, expected u64 at line 1 column 26"},
      {R"({"cmd":"list","limit":{}})", "invalid type: map, expected u64 at line 1 column 24"},
      {R"({"cmd":"list","limit":1,"limit":2})", "duplicate field `limit` at line 1 column 33"},
      {R"({"cmd":"list","limit":"x","limit":2})", R"(invalid type: string "x", expected u64 at line 1 column 25)"},
      {R"({"cmd":"start","mic":5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"cmd":"start","mic":-7})", "invalid type: integer `-7`, expected a string at line 1 column 23"},
      {R"({"cmd":"set_mic","mic":true})", "invalid type: boolean `true`, expected a string at line 1 column 27"},
      {R"({"cmd":"set_mic","mic":[]})", "invalid type: sequence, expected a string at line 1 column 25"},
      // Syntax.
      {"nope", "expected ident at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"({"cmd":"status"} x)", "trailing characters at line 1 column 18"},
      {R"({"cmd":"status"}{})", "trailing characters at line 1 column 17"},
      {R"({"cmd":"status")", "EOF while parsing an object at line 1 column 15"},
      {R"({"cmd":"status",})", "trailing comma at line 1 column 17"},
      {R"({"cmd":"status","x":[1,]})", "trailing comma at line 1 column 24"},
      {R"({"cmd":"status","x":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"cmd":"status","x":[)", "EOF while parsing a list at line 1 column 21"},
      {R"({"cmd" "status"})", "expected `:` at line 1 column 8"},
      {"{cmd:1}", "key must be a string at line 1 column 2"},
      {R"({"cmd":"status" "x"})", "expected `,` or `}` at line 1 column 17"},
      {R"({"cmd":"sta)", "EOF while parsing a string at line 1 column 11"},
      {"{\"cmd\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {R"({"cmd":"\q"})", "invalid escape at line 1 column 10"},
      {R"({"cmd":"\u12G4"})", "invalid escape at line 1 column 14"},
      {R"({"cmd":"\u12)", "EOF while parsing a string at line 1 column 12"},
      {R"({"cmd":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"cmd":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"cmd":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {"{\"cmd\":\"status\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 23"},
      {R"({"cmd":"status","x":01})", "invalid number at line 1 column 22"},
      {R"({"cmd":"status","x":-})", "invalid number at line 1 column 22"},
      {R"({"cmd":"status","x":1.})", "invalid number at line 1 column 23"},
      {R"({"cmd":"status","x":1e})", "invalid number at line 1 column 23"},
      {R"({"cmd":"status","x":1e+)", "EOF while parsing a value at line 1 column 23"},
      {R"({"cmd":"status","x":1e400})", "number out of range at line 1 column 25"},
      {R"({"cmd":"status","x":+1})", "expected value at line 1 column 21"},
      {R"({"cmd":"status","x":NaN})", "expected value at line 1 column 21"},
      // Lines and columns count from the last line feed.
      {"{\n  \"cmd\": \"Start\"\n}",
       "unknown variant `Start`, expected one of `start`, `stop`, `status`, `list`, `devices`, `settings`, "
       "`set_mixed_file`, `set_mic`, `quit` at line 2 column 16"},
  };
  for (const Case& c : cases) {
    const auto request = parse_request(c.line);
    // Guards the call to error() below. The describe() in the message is evaluated only when the
    // assertion fails, which is when a request exists.
    ASSERT_FALSE(request.ok()) << c.line << " -> " << describe(*request);
    EXPECT_EQ(request.error().message(), c.expected) << c.line;
  }
}

// The client writes requests with Request::to_line and the core reads them with parse_request:
// every command of the table, with the values at the edges of its member, must come back as sent.
TEST(ParseRequest, ReadsBackEveryLineTheClientWrites) {
  std::vector<Request> requests;
  // Walking the table means a new command is covered without a change here, at least in its plain
  // form. A new kind of argument needs its own case below to get edge values.
  for (const CommandInfo& row : kCommands) {
    const Request plain = Request::of(row.command);
    requests.push_back(plain);
    // One copy is reused for all values of the member: each pass overwrites that member, and
    // push_back stores its own copy.
    Request r = plain;
    switch (row.argument) {
      case Argument::mic:
        // The empty name must come back as an empty string and not as no microphone, since to_mic
        // turns only null into none. The third name mixes a quote, a backslash and a tab, which
        // JSON requires to be escaped, with characters outside ASCII.
        for (const char* name : {"", "USB Mic", "Caf\u00e9 \"1\" \\ / \t \U0001F3A4", "auto"}) {
          r.mic = name;
          requests.push_back(r);
        }
        break;
      case Argument::limit:
        // The last value is 2^64 - 1, the largest that still reads as an unsigned integer. All
        // three are spelled as std::uint64_t because a braced list in a range-for needs a single
        // element type.
        for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
          r.limit = limit;
          requests.push_back(r);
        }
        break;
      case Argument::enabled:
        // The plain request already carries one of the two values, so sending the opposite covers
        // both, whichever one Request::of sets.
        r.enabled = !plain.enabled;
        requests.push_back(r);
        break;
      case Argument::none: break;
    }
  }
  for (const Request& sent : requests) {
    const std::string line = sent.to_line();
    const auto read = parse_request(line);
    ASSERT_TRUE(read.ok()) << line << " -> " << read.error().message();
    // Compares the requests themselves and not their describe() texts. Both sides start from
    // Request::of, and the parser changes only the command's own member, so the unused members
    // agree.
    EXPECT_EQ(*read, sent) << line;
  }
}

TEST(ParseRequest, NumberBeyondU64IsAFloat) {
  // This is 2^64, one more than the largest limit accepted above. The number takes columns 23 to
  // 42, and the error is placed just after its last digit.
  const auto request = parse_request(R"({"cmd":"list","limit":18446744073709551616})");
  ASSERT_FALSE(request.ok());
  // Only the two ends of the message are checked, which leaves open how the rounded number is
  // printed between the backquotes.
  EXPECT_TRUE(request.error().message().starts_with("invalid type: floating point `")) << request.error().message();
  EXPECT_TRUE(request.error().message().ends_with("`, expected u64 at line 1 column 42")) << request.error().message();
}

TEST(ParseRequest, DeepNestingIsRefusedNotRecursedInto) {
  // Nesting within the limit is fine.
  const std::string fine = R"({"cmd":"status","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The request object itself takes one level, so this line reaches 101 levels, below the 127 the
  // reader allows.
  EXPECT_TRUE(parse_request(fine).ok());

  // A line as long as the server accepts, made only of openers, must not exhaust the stack.
  for (const char opener : {'[', '{'}) {
    // The brackets are never closed, so a reader that went on to the end would report an EOF. The
    // expected message therefore shows that the nesting limit stopped it earlier.
    std::string deep = R"({"cmd":"status","x":)";
    // Arrays and objects are tried separately because each kind has to count its own levels. An
    // object also needs a key before its value can open the next level.
    for (int i = 0; i < 1'000'000; ++i) deep += opener == '[' ? "[" : R"({"a":)";
    const auto request = parse_request(deep);
    ASSERT_FALSE(request.ok());
    // The column is left out because it depends on the opener: each array level adds one byte to
    // the line and each object level adds five.
    EXPECT_TRUE(request.error().message().starts_with("recursion limit exceeded at line 1 column "))
        << request.error().message();
  }
}

}  // namespace
}  // namespace tesk::protocol
