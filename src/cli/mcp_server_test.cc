// The MCP server: each input line against the exact answer line, the request a tool call becomes,
// and the serving loop on real streams (line ends, long lines, flushing, failing streams).

#include "cli/mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/mcp_tools.h"

namespace tesk::cli {
namespace {

using nlohmann::json;

// Records the requests it gets and answers each with `response`.
struct FakeCore {
  // Serialised, this default gives exactly the text in kIdleResult, so a test that leaves
  // `response` alone can compare against that constant.
  Response response = Response::success(json{{"status", "idle"}});
  std::vector<Request> requests;

  Requester requester() {
    // The callback captures `this`, so the FakeCore must outlive every requester made from it. It
    // reads `response` at call time, so a test may set another answer right up to the call.
    return [this](const Request& r) {
      requests.push_back(r);
      return response;
    };
  }
};

// Shared by each refused limit, whether it is out of range (0, 250), negative, a float (even 3.0)
// or a text. The caller gets the same message for a wrong type as for a wrong number.
constexpr const char* kLimitError = "limit must be a whole number from 1 to 100";

// The expected request for tesk_list. Calls with no limit, or with a null one, are compared
// against list_request(5), so the default is filled in before the request reaches the core.
Request list_request(std::uint64_t limit) {
  Request r = Request::of(RequestKind::list);
  r.limit = limit;
  return r;
}
// An empty `mic` stands for automatic choice. The inputs "auto", "", null and no name at all must
// all arrive as nullopt, while "Auto" stays a device name because case counts.
Request set_mic_request(std::optional<std::string> mic) {
  Request r = Request::of(RequestKind::set_mic);
  r.mic = std::move(mic);
  return r;
}
Request set_mixed_file_request(bool enabled) {
  Request r = Request::of(RequestKind::set_mixed_file);
  r.enabled = enabled;
  return r;
}

// A tools/call line for `name` with `arguments` (left out when null).
std::string call(std::string_view name, const std::string& arguments = "") {
  // Both parameters are pasted in as they are, with no escaping, so `name` must be safe inside a
  // JSON text and `arguments` must already be JSON.
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(name) + '"';
  // An empty string omits the member, while the text "null" writes a JSON null. The cases use both
  // forms, and both must count as no arguments.
  if (!arguments.empty()) line += R"(,"arguments":)" + arguments;
  // The first brace closes `params`, the second the whole message. There is no line end, because
  // handle_mcp_line takes a line without one; the loop tests add their own.
  return line + "}}";
}

// The tool-result answer to id 1 for the fake core's default response.
const std::string kIdleResult =
    R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"ok\": true,\n  \"data\": {\n    \"status\": \"idle\"\n  }\n}","type":"text"}],"isError":false}})";

// `id` is JSON text, not a value: "3" gives the number 3 and "null" gives null. The members stand
// in sorted order (error, id, jsonrpc) because the answers are compared byte for byte.
std::string error_answer(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// One input line with its two visible effects: the answer and the requests made. Both are checked
// for each case, so a refused call that still reached the core would fail.
struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> answer;  // nothing: no answer at all
  std::vector<Request> requests;      // what reached the core
};

// Covers one line at a time without streams. Error positions are part of the expected text, so a
// change of JSON reader or of its wording shows up here even when the error code stays right.
TEST(McpServerLines, AnswersAndRequests) {
  // Columns count bytes from 1. The truncated object is 23 bytes long and fails at column 23; with
  // the closing brace at 24 and a space at 25, the stray x is column 26. For "not json" the n
  // starts null, and the o at column 2 breaks it. In the nesting case 127 brackets are accepted
  // and the 128th is refused, so hostile depth cannot exhaust the stack. The largest limit is the
  // top of unsigned 64-bit, which must not wrap into range.
  const std::vector<LineCase> cases = {
      // Nothing to answer.
      {"empty line", "", std::nullopt, {}},
      {"ascii white space", " \t \x0b\x0c\r ", std::nullopt, {}},
      {"unicode white space", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8 \xc2\x85", std::nullopt, {}},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt, {}},
      {"tool call without id",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tesk_status"}})",
       std::nullopt,
       {}},
      {"array", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt, {}},
      {"number", "42", std::nullopt, {}},
      {"text", R"("ping")", std::nullopt, {}},
      {"null", "null", std::nullopt, {}},

      // Not JSON: the reader's description and position, id null.
      {"not json", "not json", error_answer("null", -32700, "expected ident at line 1 column 2"), {}},
      {"truncated object",
       R"({"id":1,"method":"ping")",
       error_answer("null", -32700, "EOF while parsing an object at line 1 column 23"),
       {}},
      {"trailing characters",
       R"({"id":1,"method":"ping"} x)",
       error_answer("null", -32700, "trailing characters at line 1 column 26"),
       {}},
      {"two messages on a line",
       R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})",
       error_answer("null", -32700, "trailing characters at line 1 column 25"),
       {}},
      {"white space that JSON does not allow",
       "\xc2\xa0{\"id\":1,\"method\":\"ping\"}",
       error_answer("null", -32700, "expected value at line 1 column 1"),
       {}},
      {"deep nesting",
       std::string(100000, '['),
       error_answer("null", -32700, "recursion limit exceeded at line 1 column 128"),
       {}},

      // ping, and the id echoed whatever its type.
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})", {}},
      {"id text", R"({"id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})", {}},
      {"id object, members sorted",
       R"({"id":{"z":1,"a":[true,null]},"method":"ping"})",
       R"({"id":{"a":[true,null],"z":1},"jsonrpc":"2.0","result":{}})",
       {}},
      {"id null", R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})", {}},
      {"id negative", R"({"id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","result":{}})", {}},
      {"id float", R"({"id":2.5,"method":"ping"})", R"({"id":2.5,"jsonrpc":"2.0","result":{}})", {}},
      {"no jsonrpc member", R"({"id":1,"method":"ping","params":[1]})", R"({"id":1,"jsonrpc":"2.0","result":{}})", {}},

      // Methods not in the table.
      {"unknown method",
       R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       error_answer("3", -32601, "method not found: resources/list"),
       {}},
      {"method case matters", R"({"id":3,"method":"Ping"})", error_answer("3", -32601, "method not found: Ping"), {}},
      {"method missing", R"({"id":3})", error_answer("3", -32601, "method not found: "), {}},
      {"method not a text", R"({"id":3,"method":5})", error_answer("3", -32601, "method not found: "), {}},

      // initialize echoes the client's protocol version.
      {"initialize other version",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")" +
           std::string(mcp::kInstructions) +
           R"(","protocolVersion":"2024-11-05","serverInfo":{"name":"tesk","version":"0.1.1"}}})",
       {}},

      // Tool calls and the requests they become.
      {"status", call("tesk_status"), kIdleResult, {Request::of(RequestKind::status)}},
      {"start ignores its arguments",
       call("tesk_start", R"({"mic":"USB Mic","name":"USB Mic"})"),
       kIdleResult,
       {Request::of(RequestKind::start)}},
      {"stop", call("tesk_stop", "{}"), kIdleResult, {Request::of(RequestKind::stop)}},
      {"devices", call("tesk_devices"), kIdleResult, {Request::of(RequestKind::devices)}},
      {"settings", call("tesk_settings", "null"), kIdleResult, {Request::of(RequestKind::settings)}},
      {"list without arguments", call("tesk_list"), kIdleResult, {list_request(5)}},
      {"list 7", call("tesk_list", R"({"limit":7})"), kIdleResult, {list_request(7)}},
      {"list 1", call("tesk_list", R"({"limit":1})"), kIdleResult, {list_request(1)}},
      {"list 100", call("tesk_list", R"({"limit":100})"), kIdleResult, {list_request(100)}},
      {"list null is not given", call("tesk_list", R"({"limit":null})"), kIdleResult, {list_request(5)}},
      // Limits outside the schema are refused, not bent into it.
      {"list 0", call("tesk_list", R"({"limit":0})"), error_answer("1", -32602, kLimitError), {}},
      {"list 250", call("tesk_list", R"({"limit":250})"), error_answer("1", -32602, kLimitError), {}},
      {"list largest integer",
       call("tesk_list", R"({"limit":18446744073709551615})"),
       error_answer("1", -32602, kLimitError),
       {}},
      {"list negative", call("tesk_list", R"({"limit":-4})"), error_answer("1", -32602, kLimitError), {}},
      {"list float", call("tesk_list", R"({"limit":2.5})"), error_answer("1", -32602, kLimitError), {}},
      {"list whole float", call("tesk_list", R"({"limit":3.0})"), error_answer("1", -32602, kLimitError), {}},
      {"list text", call("tesk_list", R"({"limit":"10"})"), error_answer("1", -32602, kLimitError), {}},
      {"list arguments not an object",
       call("tesk_list", "[10]"),
       error_answer("1", -32602, "arguments must be an object"),
       {}},
      {"start arguments not an object",
       call("tesk_start", "\"now\""),
       error_answer("1", -32602, "arguments must be an object"),
       {}},
      {"set_mixed_file true",
       call("tesk_set_mixed_file", R"({"enabled":true})"),
       kIdleResult,
       {set_mixed_file_request(true)}},
      {"set_mixed_file false",
       call("tesk_set_mixed_file", R"({"enabled":false})"),
       kIdleResult,
       {set_mixed_file_request(false)}},
      {"set_mixed_file text",
       call("tesk_set_mixed_file", R"({"enabled":"true"})"),
       error_answer("1", -32602, "enabled must be a boolean"),
       {}},
      {"set_mixed_file number",
       call("tesk_set_mixed_file", R"({"enabled":1})"),
       error_answer("1", -32602, "enabled must be a boolean"),
       {}},
      {"set_mixed_file without arguments",
       call("tesk_set_mixed_file"),
       error_answer("1", -32602, "enabled must be a boolean"),
       {}},
      {"set_mic name", call("tesk_set_mic", R"({"name":"USB Mic"})"), kIdleResult, {set_mic_request("USB Mic")}},
      {"set_mic Auto is a name", call("tesk_set_mic", R"({"name":"Auto"})"), kIdleResult, {set_mic_request("Auto")}},
      {"set_mic auto", call("tesk_set_mic", R"({"name":"auto"})"), kIdleResult, {set_mic_request(std::nullopt)}},
      {"set_mic empty", call("tesk_set_mic", R"({"name":""})"), kIdleResult, {set_mic_request(std::nullopt)}},
      {"set_mic not a text",
       call("tesk_set_mic", R"({"name":5})"),
       error_answer("1", -32602, "name must be a text"),
       {}},
      {"set_mic null is automatic",
       call("tesk_set_mic", R"({"name":null})"),
       kIdleResult,
       {set_mic_request(std::nullopt)}},
      {"set_mic without arguments", call("tesk_set_mic"), kIdleResult, {set_mic_request(std::nullopt)}},

      // Tools not in the table.
      {"tool name case matters", call("Tesk_status"), error_answer("1", -32602, "unknown tool: Tesk_status"), {}},
      {"tool name missing",
       R"({"id":1,"method":"tools/call","params":{}})",
       error_answer("1", -32602, "unknown tool: "),
       {}},
      {"tool params missing", R"({"id":1,"method":"tools/call"})", error_answer("1", -32602, "unknown tool: "), {}},
      {"tool name not a text",
       R"({"id":1,"method":"tools/call","params":{"name":["tesk_status"]}})",
       error_answer("1", -32602, "unknown tool: "),
       {}},
  };

  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core for each case keeps the requests of one case out of the next.
    FakeCore core;
    // Both sides are optionals, so a case that expects no answer fails if even an empty string
    // comes back.
    EXPECT_EQ(handle_mcp_line(c.line, core.requester()), c.answer);
    // Compares whole requests in order, so a wrong field, an extra call and a missing call all
    // fail.
    EXPECT_EQ(core.requests, c.requests);
  }
}

// The three lines are the ways to lack a usable version: no params, a version that is a number,
// and params that are a text instead of an object. Each gets the default version and not an error.
TEST(McpServerLines, InitializeWithoutParamsOffersDefaultVersion) {
  FakeCore core;
  for (const std::string line :
       {R"({"id":1,"method":"initialize"})", R"({"id":1,"method":"initialize","params":{"protocolVersion":2025}})",
        R"({"id":1,"method":"initialize","params":"2024-11-05"})"}) {
    const auto reply = handle_mcp_line(line, core.requester());
    // Must be an ASSERT: the next line dereferences the reply, which would be undefined for an
    // empty optional.
    ASSERT_TRUE(reply) << line;
    EXPECT_EQ(json::parse(*reply)["result"]["protocolVersion"], "2025-06-18") << line;
  }
}

// Pins the complete tool list byte for byte. Members inside each object are sorted by name, but
// the tools keep their own order, from tesk_status to tesk_set_mic, so moving a table entry
// changes the answer.
TEST(McpServerLines, ToolList) {
  FakeCore core;
  const auto reply = handle_mcp_line(R"({"id":2,"method":"tools/list","params":{}})", core.requester());
  ASSERT_TRUE(reply);
  // Adjacent raw literals join into one line with no separators; the comma between two tools sits
  // inside the literal of the first one.
  const std::string expected =
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"annotations":{"readOnlyHint":true},"description":"What tesk is doing now: idle or recording, elapsed time, selected devices and whether the microphone hears anything.","inputSchema":{"properties":{},"type":"object"},"name":"tesk_status"},)"
      R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Start recording. Call only when the user directly asks to record now. Check tesk_status first; if already recording, report the folder instead. Starts tesk-core first if it is not running. Returns the recording folder.","inputSchema":{"properties":{},"type":"object"},"name":"tesk_start"},)"
      R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Stop the current recording. Returns the folder once both WAV files and meta.json are finalized. mixed.m4a is also saved when enabled; The response includes tracks, mixed_status (saved, failed or not_created), and warnings. Saving can take up to five minutes.","inputSchema":{"properties":{},"type":"object"},"name":"tesk_stop"},)"
      R"({"annotations":{"readOnlyHint":true},"description":"Recent recordings, newest first, with folder, start time, duration, status, tracks, mixed_status and warnings.","inputSchema":{"properties":{"limit":{"default":5,"maximum":100,"minimum":1,"type":"integer"}},"type":"object"},"name":"tesk_list"},)"
      R"({"annotations":{"readOnlyHint":true},"description":"Input devices tesk can record from. Virtual devices are flagged and skipped in automatic mode.","inputSchema":{"properties":{},"type":"object"},"name":"tesk_devices"},)"
      R"({"annotations":{"readOnlyHint":true},"description":"Read microphone and mixed-file preferences. Changes apply to the next recording.","inputSchema":{"properties":{},"type":"object"},"name":"tesk_settings"},)"
      R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Enable or disable saving mixed.m4a alongside the original WAV files. Only when the user asks. Applies to the next recording.","inputSchema":{"properties":{"enabled":{"type":"boolean"}},"required":["enabled"],"type":"object"},"name":"tesk_set_mixed_file"},)"
      R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Choose the microphone. Only when the user asks. Pass a device name from tesk_devices, or omit name for automatic (follow the system default).","inputSchema":{"properties":{"name":{"type":"string"}},"type":"object"},"name":"tesk_set_mic"})"
      R"(]}})";
  EXPECT_EQ(*reply, expected);
}

// Clients receive this text through initialize. The initialize case above pastes the same constant
// into JSON unescaped, which works only while it holds no double quote, backslash or control
// character.
TEST(McpServerLines, InstructionsText) {
  EXPECT_EQ(mcp::kInstructions,
            "tesk records the user's microphone and the other side of a call on this computer. Start a recording "
            "only when the user directly asks to record now. Never start from calendar context or an inferred "
            "meeting. If start reports that the recording notice is not accepted, ask the user to run tesk-shell in "
            "a terminal and accept it themselves. If start reports that the microphone is sending only digital "
            "silence, ask the "
            "user to unmute the microphone or check its input level in the sound settings; never change sound "
            "settings yourself. Do not upload, share or transcribe recordings unless the user asks for that "
            "action.");
}

// The response travels as a text inside the result, so it is JSON within JSON: line breaks and
// quotes of the inner document appear escaped. `isError` is the opposite of the inner `ok`. A
// refusal by the core is therefore an ordinary result, not a JSON-RPC error.
TEST(McpServerLines, ToolResultCarriesTheResponseAsPrettyText) {
  struct Case {
    const char* name;
    Response response;
    // Only the `result` member; the check below wraps it in the id and jsonrpc parts.
    std::string result;
  };
  // Inside `data` the members are sorted at each level, but the envelope has a fixed order with
  // `ok` first, which sorting would put last. In the final case the single bad byte ff becomes the
  // three bytes ef bf bd, the UTF-8 form of U+FFFD, so the answer stays valid UTF-8. Those bytes
  // need an ordinary literal, since a raw one would not read the escapes.
  const std::vector<Case> cases = {
      {"refusal", Response::failure("not recording"),
       R"({"content":[{"text":"{\n  \"ok\": false,\n  \"error\": \"not recording\"\n}","type":"text"}],"isError":true})"},
      {"not running", Response::failure("tesk-core is not running. Run tesk-shell (or tesk-cli start) and try again."),
       R"({"content":[{"text":"{\n  \"ok\": false,\n  \"error\": \"tesk-core is not running. Run tesk-shell (or tesk-cli start) and try again.\"\n}","type":"text"}],"isError":true})"},
      {"data sorted at every level", Response::success(json::parse(R"({"z":[{"b":1,"a":2}],"core_running":false})")),
       R"({"content":[{"text":"{\n  \"ok\": true,\n  \"data\": {\n    \"core_running\": false,\n    \"z\": [\n      {\n        \"a\": 2,\n        \"b\": 1\n      }\n    ]\n  }\n}","type":"text"}],"isError":false})"},
      {"invalid UTF-8 from the core is replaced", Response::success(json("a\xff")),
       R"({"content":[{"text":"{\n  \"ok\": true,\n  \"data\": \"a)"
       "\xef\xbf\xbd"
       R"(\"\n}","type":"text"}],"isError":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    core.response = c.response;
    // Each case goes through the same tool, so the response is the only thing that differs between
    // them.
    EXPECT_EQ(handle_mcp_line(call("tesk_stop"), core.requester()),
              R"({"id":1,"jsonrpc":"2.0","result":)" + c.result + "}");
  }
}

// The check works on decoded characters and not on bytes: the accepted list includes two-byte and
// three-byte sequences, and a broken sequence counts as not blank.
TEST(McpServerLines, UnicodeBlank) {
  EXPECT_TRUE(is_unicode_blank(""));
  // One-byte controls and the space, then U+0085, U+00A0, U+1680, U+200A, U+202F and U+205F.
  EXPECT_TRUE(is_unicode_blank("\t\n\x0b\x0c\r \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f"));
  EXPECT_FALSE(is_unicode_blank("\xe2\x80\x8b"));  // zero-width space is not white space
  EXPECT_FALSE(is_unicode_blank(" x "));
  // Built with an explicit length, because the literal "\0" would convert to an empty view and so
  // be blank.
  EXPECT_FALSE(is_unicode_blank(std::string(1, '\0')));
  EXPECT_FALSE(is_unicode_blank("\xc2"));  // truncated sequence
}

// --- The serving loop on real streams. ---

struct FileCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed open never reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A temporary file holding `bytes`, positioned at its start.
File input(const std::string& bytes) {
  // tmpfile opens for both writing and reading and removes the file when it is closed, so nothing
  // is left behind.
  File f(std::tmpfile());
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_TRUE(f);
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
  // C requires a flush or a repositioning between writing and reading the same stream; rewind also
  // puts the server at the first byte.
  std::rewind(f.get());
  return f;
}

// Reads back what the server wrote through the same stream. The flush and rewind switch it from
// writing to reading. The stream stays open and belongs to the caller.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  return out;
}

// Has no line end, so that each case can choose LF, CRLF or none.
std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
// Carries its LF, because each answer ends in a plain LF whatever ended the request.
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})" + "\n"; }

struct RunCase {
  const char* name;
  std::string input;
  std::string output;
  // Just a count: the contents of the requests are checked by the line tests.
  std::size_t requests;
};

TEST(McpServerLoop, Streams) {
  // Inside quotes this is a valid text; on its own it is garbage that fails at the first byte,
  // since no JSON value starts with x.
  const std::string ten_mb(10 * 1024 * 1024, 'x');
  // Where invalid UTF-8 occurs, the line before it is answered and all that follows is dropped,
  // including a tool call, hence 0 requests. The NUL case passes its length, 11, because the
  // string would otherwise stop at the NUL. That byte is the ninth, after the 8 bytes of {"id":1,
  // and this is the column reported.
  const std::vector<RunCase> cases = {
      {"empty input", "", "", 0},
      {"line ends: LF, CRLF, none at the end", ping(1) + "\n" + ping(2) + "\r\n" + ping(3), pong(1) + pong(2) + pong(3),
       0},
      {"a lone CR is white space", "\r\r\n" + ping(1) + "\n", pong(1), 0},
      {"CR inside a line is JSON white space", ping(1) + "\r\r\n", pong(1), 0},
      {"skipped lines answer nothing",
       "\n  \n" + std::string(R"({"method":"notifications/initialized"})") + "\n[1]\n" + ping(4) + "\n", pong(4), 0},
      {"a bad line is answered and serving goes on", "{\n" + ping(5) + "\n",
       error_answer("null", -32700, "EOF while parsing an object at line 1 column 1") + "\n" + pong(5), 0},
      {"invalid UTF-8 ends the loop", ping(1) + "\n" + "\"\xff\"\n" + ping(2) + "\n", pong(1), 0},
      {"invalid UTF-8 in a string member ends the loop",
       ping(1) + "\n" + R"({"id":2,"method":"ping","x":")" + "\xc0\xaf" + "\"}\n" + call("tesk_status") + "\n", pong(1),
       0},
      {"NUL byte in a line", std::string("{\"id\":1,\0}\n", 11) + ping(2) + "\n",
       error_answer("null", -32700, "key must be a string at line 1 column 9") + "\n" + pong(2), 0},
      {"10 MB message", R"({"id":1,"method":"ping","params":{"pad":")" + ten_mb + "\"}}\n" + ping(2) + "\n",
       pong(1) + pong(2), 0},
      {"10 MB of garbage", ten_mb + "\n" + ping(2) + "\n",
       error_answer("null", -32700, "expected value at line 1 column 1") + "\n" + pong(2), 0},
      {"10 MB array", "[\"" + ten_mb + "\"]\n" + ping(2) + "\n", pong(2), 0},
      {"10 MB tool call", call("tesk_set_mic", R"({"name":")" + ten_mb + "\"}") + "\n" + ping(2) + "\n",
       kIdleResult + "\n" + pong(2), 1},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    File in = input(c.input);
    File out(std::tmpfile());
    ASSERT_TRUE(out);
    // The result is 0 for each case, also for those that stop early at invalid UTF-8, so the
    // return value does not tell the two endings apart.
    EXPECT_EQ(run_mcp_server(in.get(), out.get(), core.requester()), 0);
    const std::string written = contents(out.get());
    // All expected outputs are short, so the other branch runs only on a mismatch. It reports just
    // the size, since EXPECT_EQ would print the full text, possibly megabytes of it.
    if (written.size() < 2000) {
      EXPECT_EQ(written, c.output);
    } else {
      EXPECT_TRUE(written == c.output) << "output of " << written.size() << " bytes differs";
    }
    EXPECT_EQ(core.requests.size(), c.requests);
  }
}

// The loop test above only counts the request for a long line; this one checks that no byte of the
// name was cut or changed on the way.
TEST(McpServerLoop, LongToolCallReachesTheCoreWhole) {
  const std::string name(10 * 1024 * 1024, 'm');
  FakeCore core;
  File in = input(call("tesk_set_mic", R"({"name":")" + name + "\"}") + "\n");
  File out(std::tmpfile());
  EXPECT_EQ(run_mcp_server(in.get(), out.get(), core.requester()), 0);
  // Stops the test here if no request came, before the next line indexes the vector.
  ASSERT_EQ(core.requests.size(), 1u);
  // A plain comparison keeps 10 MB of text out of a failure message. It is also false when `mic`
  // is empty.
  EXPECT_TRUE(core.requests[0].mic == name);
}

// A pipe whose ends close with the test.
struct Pipe {
  // -1 marks an end that is not open. A test that closes an end itself must set this, or the
  // destructor closes the number again, by then perhaps another file's.
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps the descriptors out of any program started meanwhile. An inherited write end
    // would keep the pipe from ever reporting its end.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // A copy would close the same two descriptors a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// What can be read from `fd` right now without waiting.
std::string drain(int fd) {
  // The write end is still open when this is called, so a blocking read on an empty pipe would
  // hang the test. With O_NONBLOCK it fails at once and ends the loop. The saved flags are put
  // back afterwards.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

// The requester runs in the middle of the loop, which makes it a probe: at each tool call it looks
// at what a client could already have read.
TEST(McpServerLoop, EveryAnswerIsFlushedBeforeTheNextRequest) {
  Pipe pipe;
  // A large buffer: without a flush per answer nothing would reach the pipe before the end.
  File out(::fdopen(::dup(pipe.write_end), "w"));
  // The stream holds a duplicate of the write end, so it and the Pipe each close their own
  // descriptor.
  ASSERT_TRUE(out);
  // setvbuf has to come before any other operation on the stream. The null pointer lets the
  // library allocate the 1 MiB buffer itself.
  ASSERT_EQ(std::setvbuf(out.get(), nullptr, _IOFBF, 1 << 20), 0);

  std::vector<std::string> seen_by_core;
  const Requester requester = [&](const Request&) {
    // Draining also empties the pipe, so each entry holds only the answers written since the
    // previous request.
    seen_by_core.push_back(drain(pipe.read_end));
    return Response::success(json{{"status", "idle"}});
  };
  File in = input(ping(1) + "\n" + call("tesk_status") + "\n" + call("tesk_status") + "\n");
  EXPECT_EQ(run_mcp_server(in.get(), out.get(), requester), 0);
  ASSERT_EQ(seen_by_core.size(), 2u);
  // The ping answer must have arrived before the first tool call is carried out; by the second
  // call, the first tool result must be there too.
  EXPECT_EQ(seen_by_core[0], pong(1));
  EXPECT_EQ(seen_by_core[1], kIdleResult + "\n");
  // `out` is still open here, so the last answer can only have come from the server's own flush
  // and not from closing the stream.
  EXPECT_EQ(drain(pipe.read_end), kIdleResult + "\n");
}

// Losing the reader must not stop the server: requests that follow are still carried out, and the
// loop ends only with its input.
TEST(McpServerLoop, WriteFailuresAreIgnoredUntilTheInputEnds) {
  struct sigaction ignore {};
  // By default SIGPIPE kills the process on a write to a pipe without readers. Ignored, it turns
  // that write into an ordinary error, which is what the loop must cope with. The disposition is
  // process-wide, so the old one is saved and restored.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);

  Pipe pipe;
  ::close(pipe.read_end);  // the host has gone
  // Tells the destructor that this end is already closed.
  pipe.read_end = -1;
  File out(::fdopen(::dup(pipe.write_end), "w"));
  ASSERT_TRUE(out);

  FakeCore core;
  File in = input(call("tesk_status") + "\n" + ping(2) + "\n" + call("tesk_devices") + "\n");
  EXPECT_EQ(run_mcp_server(in.get(), out.get(), core.requester()), 0);
  // Both tool calls ran although no answer could be delivered. The ping between them leaves no
  // trace, as it makes no request.
  EXPECT_EQ(core.requests, (std::vector<Request>{Request::of(RequestKind::status), Request::of(RequestKind::devices)}));
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(McpServerLoop, ReadFailureEndsTheLoop) {
  // On Linux a directory can be opened for reading, but read then fails with EISDIR, which gives a
  // real read error without a mock.
  File in(std::fopen("/", "r"));  // opens, but every read fails (a directory)
  ASSERT_TRUE(in);
  File out(std::tmpfile());
  FakeCore core;
  // A failed read gives 0, just like a normal end of input, and must not be retried forever.
  EXPECT_EQ(run_mcp_server(in.get(), out.get(), core.requester()), 0);
  // The failure is not reported on the output either, which carries protocol lines and nothing
  // else.
  EXPECT_EQ(contents(out.get()), "");
}

}  // namespace
}  // namespace tesk::cli
