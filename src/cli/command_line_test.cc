#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tesk::cli {
namespace {

using Args = std::vector<std::string>;

Request req(RequestKind kind) { return Request::of(kind); }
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
  const Case cases[] = {
      {{"start"}, start(std::nullopt), false},
      {{"start", "--mic", "USB Mic"}, start("USB Mic"), false},
      {{"start", "--json", "--mic", "A", "--mic", "B"}, start("A"), true},
      {{"start", "--mic"}, start(std::nullopt), false},
      {{"start", "--mic", "--json"}, start("--json"), true},
      {{"start", "--mic", ""}, start(""), false},
      {{"stop"}, req(RequestKind::stop), false},
      {{"status", "whatever", "--json"}, req(RequestKind::status), true},
      {{"list"}, list(5), false},
      {{"list", "--limit", "0"}, list(0), false},
      {{"list", "--limit", "+7"}, list(7), false},
      {{"list", "--limit", "-3"}, list(5), false},
      {{"list", "--limit", "x"}, list(5), false},
      {{"list", "--limit", ""}, list(5), false},
      {{"list", "--limit", "1e3"}, list(5), false},
      {{"list", "--limit", "++7"}, list(5), false},
      {{"list", "--limit", "18446744073709551615"}, list(std::numeric_limits<std::uint64_t>::max()), false},
      {{"list", "--limit", "18446744073709551616"}, list(5), false},
      {{"list", "--limit", "99999999999999999999"}, list(5), false},
      {{"list", "--limit"}, list(5), false},
      {{"list", "--limit", "--json"}, list(5), true},
      {{"list", "--limit", "3", "--limit", "9"}, list(3), false},
      {{"devices"}, req(RequestKind::devices), false},
      {{"set-mic", "USB Mic"}, set_mic("USB Mic"), false},
      {{"set-mic", "auto"}, set_mic(std::nullopt), false},
      {{"set-mic", "AUTO"}, set_mic("AUTO"), false},
      {{"set-mic", ""}, set_mic(""), false},
      {{"set-mic", "--json"}, set_mic("--json"), true},
      {{"set-mic", "\xff\xfe"}, set_mic("\xff\xfe"), false},
      {{"settings", "--json"}, req(RequestKind::settings), true},
      {{"set-mixed-file", "on"}, mixed(true), false},
      {{"set-mixed-file", "off", "--json"}, mixed(false), true},
      {{"quit"}, req(RequestKind::quit), false},
  };
  for (const auto& c : cases) {
    const CommandLine parsed = parse_command_line(c.args);
    const auto* command = std::get_if<parsed::Command>(&parsed);
    ASSERT_NE(command, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(command->request, c.request)
        << ::testing::PrintToString(c.args) << " sent " << command->request.to_line();
    EXPECT_EQ(command->json, c.json) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, UsageErrors) {
  const Args cases[] = {
      {},
      {""},
      {"help"},
      {"STATUS"},
      {"--json", "status"},
      {"set-mic"},
      {"set-mixed-file"},
      {"set-mixed-file", "ON"},
      {"set-mixed-file", "yes"},
      {"mcp", "--json"},
      {"mcp", "Config"},
      {"--unknown"},
      {"\xc3\x28"},
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(std::holds_alternative<parsed::Usage>(parse_command_line(args))) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, McpModes) {
  EXPECT_TRUE(std::holds_alternative<parsed::McpServer>(parse_command_line(Args{"mcp"})));
  EXPECT_TRUE(std::holds_alternative<parsed::McpConfig>(parse_command_line(Args{"mcp", "config"})));
  EXPECT_TRUE(std::holds_alternative<parsed::McpConfig>(parse_command_line(Args{"mcp", "config", "--json", "x"})));
}

TEST(CommandLine, RequestLines) {
  EXPECT_EQ(start(std::nullopt).to_line(), R"({"cmd":"start","mic":null})");
  EXPECT_EQ(start("Mic \"1\"").to_line(), R"({"cmd":"start","mic":"Mic \"1\""})");
  EXPECT_EQ(list(20).to_line(), R"({"cmd":"list","limit":20})");
  EXPECT_EQ(set_mic(std::nullopt).to_line(), R"({"cmd":"set_mic","mic":null})");
  EXPECT_EQ(mixed(false).to_line(), R"({"cmd":"set_mixed_file","enabled":false})");
  EXPECT_EQ(req(RequestKind::status).to_line(), R"({"cmd":"status"})");
  EXPECT_EQ(req(RequestKind::quit).to_line(), R"({"cmd":"quit"})");
  // Bytes that are not UTF-8 cannot travel in JSON text; they arrive as replacement characters.
  EXPECT_EQ(set_mic("\xff").to_line(), "{\"cmd\":\"set_mic\",\"mic\":\"\xef\xbf\xbd\"}");
}

TEST(CommandLine, ReceiveTimeoutsStayAboveTheCoresOwnLimits) {
  EXPECT_EQ(receive_timeout(RequestKind::start).count(), 40);
  EXPECT_EQ(receive_timeout(RequestKind::quit).count(), 40);
  EXPECT_EQ(receive_timeout(RequestKind::stop).count(), 330);
  for (auto kind : {RequestKind::status, RequestKind::list, RequestKind::devices, RequestKind::settings,
                    RequestKind::set_mixed_file, RequestKind::set_mic}) {
    EXPECT_EQ(receive_timeout(kind).count(), 3) << command_name(kind);
  }
}

}  // namespace
}  // namespace tesk::cli
