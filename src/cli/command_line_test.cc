/*
 * Checks the parser through tables of argument lists, then two properties of the requests it
 * produces: their JSON text and their receive timeouts. Expected requests are built by small
 * helpers that bypass the parser, so a parsing mistake cannot also slip into the expectation.
 * Everything runs in memory; no socket is opened and no tesk-core is needed. Error texts are
 * compared whole, so rewording a message in the parser means changing its row here.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tesk::cli {
namespace {

using Args = std::vector<std::string>;

Request req(RequestKind kind) { return Request::of(kind); }
// nullopt stands for no --mic at all, which is a different request from an empty name.
Request start(std::optional<std::string> mic) {
  Request r = req(RequestKind::start);
  r.mic = std::move(mic);
  return r;
}
Request list(std::uint64_t limit) {
  Request r = req(RequestKind::list);
  r.limit = limit;
  return r;
}
Request set_mic(std::optional<std::string> mic) {
  Request r = req(RequestKind::set_mic);
  r.mic = std::move(mic);
  return r;
}
Request mixed(bool on) {
  Request r = req(RequestKind::set_mixed_file);
  r.enabled = on;
  return r;
}

TEST(CommandLine, CommandsBuildTheirRequests) {
  struct Case {
    Args args;
    Request request;
    bool json;
  };
  // The rows worth keeping in mind when changing the parser: of two --mic or --limit options the
  // first wins, an option's value may itself look like an option, 18446744073709551615 is the
  // largest limit accepted, and a name that is not valid UTF-8 passes through byte for byte.
  const Case cases[] = {
      {{"start"}, start(std::nullopt), false},
      {{"start", "--mic", "USB Mic"}, start("USB Mic"), false},
      {{"start", "--json", "--mic", "A", "--mic", "B"}, start("A"), true},
      {{"start", "--mic", "--json"}, start("--json"), true},
      {{"start", "--mic", ""}, start(""), false},
      {{"start", "--mic", "-Odd Name"}, start("-Odd Name"), false},
      {{"start", "later"}, start(std::nullopt), false},
      {{"stop"}, req(RequestKind::stop), false},
      {{"status", "whatever", "--json"}, req(RequestKind::status), true},
      {{"list"}, list(5), false},
      {{"list", "--limit", "1"}, list(1), false},
      {{"list", "--limit", "+7"}, list(7), false},
      {{"list", "--limit", "18446744073709551615"}, list(std::numeric_limits<std::uint64_t>::max()), false},
      {{"list", "--limit", "3", "--limit", "9"}, list(3), false},
      {{"list", "--json", "--limit", "2"}, list(2), true},
      {{"devices"}, req(RequestKind::devices), false},
      {{"set-mic", "USB Mic"}, set_mic("USB Mic"), false},
      {{"set-mic", "auto"}, set_mic(std::nullopt), false},
      {{"set-mic", "AUTO"}, set_mic("AUTO"), false},
      {{"set-mic", ""}, set_mic(""), false},
      {{"set-mic", "--json", "USB Mic"}, set_mic("USB Mic"), true},
      {{"set-mic", "--", "-Odd Name"}, set_mic("-Odd Name"), false},
      {{"set-mic", "\xff\xfe"}, set_mic("\xff\xfe"), false},
      {{"settings", "--json"}, req(RequestKind::settings), true},
      {{"set-mixed-file", "on"}, mixed(true), false},
      {{"set-mixed-file", "off", "--json"}, mixed(false), true},
      {{"quit"}, req(RequestKind::quit), false},
  };
  for (const auto& c : cases) {
    // The variable has the same name as the namespace, yet parsed::Command below still resolves,
    // because a name before "::" is looked up only among namespaces, types and templates.
    const CommandLine parsed = parse_command_line(c.args);
    const auto* command = std::get_if<parsed::Command>(&parsed);
    // ASSERT rather than EXPECT, since the next lines dereference the pointer. A failure here
    // leaves the test, so later rows are not run.
    ASSERT_NE(command, nullptr) << ::testing::PrintToString(c.args);
    // The JSON line is added to the message so that a mismatch shows which field differs.
    EXPECT_EQ(command->request, c.request)
        << ::testing::PrintToString(c.args) << " sent " << command->request.to_line();
    EXPECT_EQ(command->json, c.json) << ::testing::PrintToString(c.args);
  }
}

// A usage error never runs the command; each says what was wrong (except for no argument at all).
TEST(CommandLine, UsageErrors) {
  // Each row pairs the arguments with the exact problem text. "--json status" fails because the
  // command word has to come first, and "set-mic --json" because the flag is no operand. In "list
  // --limit --json" the flag is taken as the limit's value and rejected as a number. The limit
  // 18446744073709551616 is the accepted maximum plus one.
  const std::pair<Args, std::string> cases[] = {
      {{}, ""},
      {{""}, "unknown command \"\""},
      {{"help"}, "unknown command \"help\""},
      {{"STATUS"}, "unknown command \"STATUS\""},
      {{"\xc3\x28"}, "unknown command \"\xc3\x28\""},
      {{"--json", "status"}, "unknown option --json"},
      {{"--unknown"}, "unknown option --unknown"},
      {{"start", "--bogus"}, "start: unknown option --bogus"},
      {{"start", "-"}, "start: unknown option -"},
      {{"start", "--mic"}, "start: --mic needs a microphone name"},
      {{"start", "--MIC", "A"}, "start: unknown option --MIC"},
      {{"stop", "--force"}, "stop: unknown option --force"},
      {{"status", "--limit", "3"}, "status: unknown option --limit"},
      {{"list", "--limit"}, "list: --limit needs a whole number from 1 up"},
      {{"list", "--limit", "0"}, "list: --limit needs a whole number from 1 up, not \"0\""},
      {{"list", "--limit", "-3"}, "list: --limit needs a whole number from 1 up, not \"-3\""},
      {{"list", "--limit", "x"}, "list: --limit needs a whole number from 1 up, not \"x\""},
      {{"list", "--limit", ""}, "list: --limit needs a whole number from 1 up, not \"\""},
      {{"list", "--limit", "1e3"}, "list: --limit needs a whole number from 1 up, not \"1e3\""},
      {{"list", "--limit", "++7"}, "list: --limit needs a whole number from 1 up, not \"++7\""},
      {{"list", "--limit", "18446744073709551616"},
       "list: --limit needs a whole number from 1 up, not \"18446744073709551616\""},
      {{"list", "--limit", "--json"}, "list: --limit needs a whole number from 1 up, not \"--json\""},
      {{"list", "--mic", "A"}, "list: unknown option --mic"},
      {{"set-mic"}, "set-mic needs a microphone name, or auto"},
      {{"set-mic", "--json"}, "set-mic needs a microphone name, or auto"},
      {{"set-mic", "--bogus"}, "set-mic: unknown option --bogus"},
      {{"set-mixed-file"}, "set-mixed-file needs on or off"},
      {{"set-mixed-file", "ON"}, "set-mixed-file needs on or off"},
      {{"set-mixed-file", "yes"}, "set-mixed-file needs on or off"},
      {{"mcp", "--json"}, "mcp takes nothing but config"},
      {{"mcp", "Config"}, "mcp takes nothing but config"},
      {{"mcp", "config", "--bogus"}, "mcp config: unknown option --bogus"},
  };
  for (const auto& [args, problem] : cases) {
    const CommandLine parsed = parse_command_line(args);
    const auto* usage = std::get_if<parsed::Usage>(&parsed);
    ASSERT_NE(usage, nullptr) << ::testing::PrintToString(args);
    EXPECT_EQ(usage->problem, problem) << ::testing::PrintToString(args);
  }
}

// Asking for help or the version runs nothing, wherever the help option stands.
TEST(CommandLine, HelpAndVersion) {
  // Several rows would otherwise fail or mean something else: "--bogus" and "--limit 0" are errors
  // on their own, and in "start --mic --help" the last word would be the microphone name. They
  // hold only while the help scan runs before the options are read.
  const Args help[] = {{"--help"},
                       {"-h"},
                       {"start", "--help"},
                       {"start", "--mic", "--help"},
                       {"start", "--bogus", "-h"},
                       {"list", "--limit", "0", "--help"},
                       {"set-mic", "--help"},
                       {"mcp", "--help"},
                       {"mcp", "config", "-h"}};
  for (const auto& args : help) {
    EXPECT_TRUE(std::holds_alternative<parsed::Help>(parse_command_line(args))) << ::testing::PrintToString(args);
  }
  // Args is spelled out because the parameter is a span, which needs an existing container to
  // view. The temporary vector lives to the end of the full expression, long enough for the call.
  EXPECT_TRUE(std::holds_alternative<parsed::Version>(parse_command_line(Args{"--version"})));
  // The two texts are separate literals, so this catches a change made to only one of them.
  EXPECT_TRUE(kHelp.starts_with(kUsage));
}

TEST(CommandLine, McpModes) {
  EXPECT_TRUE(std::holds_alternative<parsed::McpServer>(parse_command_line(Args{"mcp"})));
  EXPECT_TRUE(std::holds_alternative<parsed::McpConfig>(parse_command_line(Args{"mcp", "config"})));
  // The trailing plain word and the flag are both accepted and change nothing, unlike an unknown
  // option.
  EXPECT_TRUE(std::holds_alternative<parsed::McpConfig>(parse_command_line(Args{"mcp", "config", "--json", "x"})));
}

// Pins the JSON text of a request, without the line feed that send_request appends. An unset
// microphone is written as an explicit null instead of being left out, and a request without
// parameters carries nothing but its cmd.
TEST(CommandLine, RequestLines) {
  EXPECT_EQ(start(std::nullopt).to_line(), R"({"cmd":"start","mic":null})");
  // A quote inside a name has to be escaped, or it would end the JSON string early.
  EXPECT_EQ(start("Mic \"1\"").to_line(), R"({"cmd":"start","mic":"Mic \"1\""})");
  EXPECT_EQ(list(20).to_line(), R"({"cmd":"list","limit":20})");
  EXPECT_EQ(set_mic(std::nullopt).to_line(), R"({"cmd":"set_mic","mic":null})");
  EXPECT_EQ(mixed(false).to_line(), R"({"cmd":"set_mixed_file","enabled":false})");
  EXPECT_EQ(req(RequestKind::status).to_line(), R"({"cmd":"status"})");
  EXPECT_EQ(req(RequestKind::quit).to_line(), R"({"cmd":"quit"})");
  // Bytes that are not UTF-8 cannot travel in JSON text; they arrive as replacement characters.
  EXPECT_EQ(set_mic("\xff").to_line(), "{\"cmd\":\"set_mic\",\"mic\":\"\xef\xbf\xbd\"}");
}

// send_request hands these values to the socket as its receive timeout, so one that is too short
// would give up on a core that is still working. Stop has by far the longest. The numbers are raw
// counts, so they also depend on the duration unit receive_timeout returns.
TEST(CommandLine, ReceiveTimeoutsStayAboveTheCoresOwnLimits) {
  EXPECT_EQ(receive_timeout(RequestKind::start).count(), 40);
  EXPECT_EQ(receive_timeout(RequestKind::quit).count(), 40);
  EXPECT_EQ(receive_timeout(RequestKind::stop).count(), 330);
  // Together with the three above, these six cover each kind the command line can produce; a new
  // command needs its timeout added here.
  for (auto kind : {RequestKind::status, RequestKind::list, RequestKind::devices, RequestKind::settings,
                    RequestKind::set_mixed_file, RequestKind::set_mic}) {
    // EXPECT lets the loop go on, and the command name in the message tells which kind is off.
    EXPECT_EQ(receive_timeout(kind).count(), 3) << command_name(kind);
  }
}

}  // namespace
}  // namespace tesk::cli
