/*
 * Turns the argument list into one parsed alternative, without I/O and without state kept between
 * calls. The first word picks the path: help and version answer at once, a word outside the
 * command table is refused, and mcp has its own small parser. For the rest, a single pass splits
 * the remaining words into option values and operands, from which a Request is built. Each check
 * returns as soon as it fails, so a Command comes out only when the whole line was accepted.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace tesk::cli {

// The first lines repeat kUsage word for word, and a test requires kHelp to start with it, so edit
// both together. The default of 5 under list is also written by hand and has to follow
// protocol::kDefaultLimit.
const std::string_view kHelp =
    "usage: tesk-cli <start [--mic NAME] | stop | status | list [--limit N] | devices | set-mic <NAME|auto> | "
    "settings | set-mixed-file <on|off> | quit | mcp [config]> [--json]\n"
    "       tesk-cli --help | --version\n"
    "\n"
    "Drives tesk-core, the recording service, from a terminal.\n"
    "\n"
    "  start [--mic NAME]       start recording (with the microphone NAME, else the automatic choice)\n"
    "  stop                     stop recording and finish the files\n"
    "  status                   what tesk-core is doing now\n"
    "  list [--limit N]         the N newest recordings (5 unless given)\n"
    "  devices                  the microphones (* marks the default)\n"
    "  set-mic <NAME|auto>      the microphone for the next recordings, or the automatic choice\n"
    "  settings                 the saved preferences\n"
    "  set-mixed-file <on|off>  whether a stop also makes mixed.m4a, both sides in one file\n"
    "  quit                     end tesk-core (a recording is stopped and finished first)\n"
    "  mcp                      run as an MCP server on standard input and output\n"
    "  mcp config               print how to add tesk to an AI assistant\n"
    "\n"
    "  --json                   answer in one line of JSON\n"
    "  -h, --help               this help\n"
    "  --version                the version\n"
    "\n"
    "Exit status: 0 done, 1 refused by tesk-core, 2 tesk-core not running, 64 usage error.\n";

namespace {

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }
// A lone "-" counts as an option, while an empty word does not and so can be an operand.
bool is_option(std::string_view word) { return word.starts_with('-'); }

CommandLine usage(std::string problem) { return parsed::Usage{std::move(problem)}; }

// What the words after a command word hold. The first occurrence of an option wins.
struct Words {
  // Unset and empty differ: --mic "" stores an empty name, and a later --mic must not replace it.
  std::optional<std::string> mic;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> operands;  // the plain words, in order
};

// Reads the words after `command`: "--json" anywhere, the options the command takes (`--mic`
// for start, `--limit` for list) with their values, "--" before operands that start with "-";
// any other word starting with "-" is a usage error.
std::variant<Words, std::string> read_words(std::string_view command, std::span<const std::string> rest) {
  Words words;
  bool options_ended = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& word = rest[i];
    // Once "--" has been seen every word lands here, even a second "--" or one that looks like an
    // option.
    if (options_ended || !is_option(word)) {
      words.operands.push_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "--json") {
      // Only skipped here; parse_command_line finds the flag itself by scanning all the arguments.
      continue;
    } else if (command == "start" && word == "--mic") {
      // The value is taken as it stands, whatever it looks like.
      if (i + 1 == rest.size()) return std::string("start: --mic needs a microphone name");
      // A repeated --mic still consumes its value, so in "--mic A --mic B" the B is dropped rather
      // than read as an operand.
      if (!words.mic) words.mic = rest[i + 1];
      ++i;
    } else if (command == "list" && word == "--limit") {
      if (i + 1 == rest.size()) return std::string("list: --limit needs a whole number from 1 up");
      // Every value is checked, even one that loses to an earlier --limit: "--limit 3 --limit x"
      // is refused.
      const auto limit = parse_limit(rest[i + 1]);
      if (!limit) return "list: --limit needs a whole number from 1 up, not \"" + rest[i + 1] + "\"";
      if (!words.limit) words.limit = limit;
      ++i;
    } else {
      return std::string(command) + ": unknown option " + word;
    }
  }
  return words;
}

// "mcp" alone, or "mcp config" followed by plain words and "--json" (both ignored: the setup
// text is the same).
CommandLine parse_mcp(std::span<const std::string> rest) {
  if (rest.empty()) return parsed::McpServer{};
  // The mode must come first, so "mcp --json" is refused although "mcp config --json" is accepted.
  if (rest[0] != "config") return usage("mcp takes nothing but config");
  for (const std::string& word : rest.subspan(1)) {
    if (is_option(word) && word != "--json") return usage("mcp config: unknown option " + word);
  }
  return parsed::McpConfig{};
}

// A word added here also needs its own branch in parse_command_line, because whatever passes this
// table and matches no branch there is sent as quit.
constexpr std::string_view kCommandWords[] = {"start",   "stop",     "status",         "list", "devices",
                                              "set-mic", "settings", "set-mixed-file", "quit", "mcp"};

}  // namespace

std::optional<std::uint64_t> parse_limit(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed first. "++7" becomes "+7" and then
  // fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still fail: 18446744073709551616 is one past the 64-bit maximum and sets ec,
  // and "0" or "000" parses to zero.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

CommandLine parse_command_line(std::span<const std::string> args) {
  if (args.empty()) return parsed::Usage{};
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (is_help(word)) return parsed::Help{};
  if (word == "--version") return parsed::Version{};
  // This comes before the search for a help option, so an unknown command followed by --help is
  // still a usage error. That search in turn precedes option parsing, so help wins over a
  // malformed option later in the line.
  if (std::find(std::begin(kCommandWords), std::end(kCommandWords), word) == std::end(kCommandWords)) {
    return usage(is_option(word) ? "unknown option " + word : "unknown command \"" + word + "\"");
  }
  // Asking for help never runs anything, wherever it stands.
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return is_help(w); })) return parsed::Help{};
  if (word == "mcp") return parse_mcp(rest);

  auto read = read_words(word, rest);
  if (auto* problem = std::get_if<std::string>(&read)) return usage(std::move(*problem));
  Words& words = std::get<Words>(read);
  // The scan ignores the role a word plays: in "start --mic --json" the word is both the
  // microphone name and the flag.
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  auto command = [json](Request request) -> CommandLine { return parsed::Command{std::move(request), json}; };

  if (word == "start") {
    Request r = Request::of(RequestKind::start);
    r.mic = std::move(words.mic);
    return command(std::move(r));
  }
  if (word == "list") {
    Request r = Request::of(RequestKind::list);
    r.limit = words.limit.value_or(protocol::kDefaultLimit);
    return command(std::move(r));
  }
  if (word == "set-mic") {
    if (words.operands.empty()) return usage("set-mic needs a microphone name, or auto");
    Request r = Request::of(RequestKind::set_mic);
    // Only the exact word "auto" leaves mic unset, which means the automatic choice; "AUTO" and an
    // empty word are kept as names. Operands after the first are not looked at.
    if (words.operands[0] != "auto") r.mic = std::move(words.operands[0]);
    return command(std::move(r));
  }
  if (word == "set-mixed-file") {
    if (words.operands.empty() || (words.operands[0] != "on" && words.operands[0] != "off")) {
      return usage("set-mixed-file needs on or off");
    }
    Request r = Request::of(RequestKind::set_mixed_file);
    r.enabled = words.operands[0] == "on";
    return command(std::move(r));
  }
  if (word == "stop") return command(Request::of(RequestKind::stop));
  if (word == "status") return command(Request::of(RequestKind::status));
  if (word == "devices") return command(Request::of(RequestKind::devices));
  if (word == "settings") return command(Request::of(RequestKind::settings));
  // Only quit is left, as the table check and the branches above have dealt with the other words.
  return command(Request::of(RequestKind::quit));
}

}  // namespace tesk::cli
