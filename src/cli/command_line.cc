#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tesk::cli {
namespace {

constexpr std::uint64_t kDefaultLimit = protocol::kDefaultLimit;

// The argument after the first occurrence of `option`, when there is one.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace

std::uint64_t parse_limit(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultLimit;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultLimit;
  return value;
}

CommandLine parse_command_line(std::span<const std::string> args) {
  if (args.empty()) return parsed::Usage{};
  const std::string& word = args[0];
  const auto rest = args.subspan(1);

  if (word == "mcp") {
    if (rest.empty()) return parsed::McpServer{};
    if (rest[0] == "config") return parsed::McpConfig{};
    return parsed::Usage{};
  }

  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  auto command = [json](Request request) -> CommandLine { return parsed::Command{std::move(request), json}; };

  if (word == "start") {
    Request r = Request::of(RequestKind::start);
    r.mic = option_value(rest, "--mic");
    return command(std::move(r));
  }
  if (word == "stop") return command(Request::of(RequestKind::stop));
  if (word == "status") return command(Request::of(RequestKind::status));
  if (word == "list") {
    Request r = Request::of(RequestKind::list);
    const auto value = option_value(rest, "--limit");
    r.limit = value ? parse_limit(*value) : kDefaultLimit;
    return command(std::move(r));
  }
  if (word == "devices") return command(Request::of(RequestKind::devices));
  if (word == "set-mic") {
    if (rest.empty()) return parsed::Usage{};
    Request r = Request::of(RequestKind::set_mic);
    if (rest[0] != "auto") r.mic = rest[0];
    return command(std::move(r));
  }
  if (word == "settings") return command(Request::of(RequestKind::settings));
  if (word == "set-mixed-file") {
    if (rest.empty() || (rest[0] != "on" && rest[0] != "off")) return parsed::Usage{};
    Request r = Request::of(RequestKind::set_mixed_file);
    r.enabled = rest[0] == "on";
    return command(std::move(r));
  }
  if (word == "quit") return command(Request::of(RequestKind::quit));
  return parsed::Usage{};
}

}  // namespace tesk::cli
