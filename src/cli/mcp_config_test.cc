// The MCP setup text: both forms for plain paths and paths with a space, the choice of form, and
// the real tesk-cli started through a symbolic link naming its target.

#include "cli/mcp_config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace tesk::cli {
namespace {

namespace fs = std::filesystem;

// Both forms of the setup text for `path`, one that needs neither quotes nor JSON escapes.
std::string expected_config(const std::string& path, bool json) {
  // The path is pasted in unescaped, so the expected text holds only for paths without these
  // characters. An EXPECT is used because ASSERT cannot return from a non-void function.
  EXPECT_EQ(path.find_first_of(" '\"\\"), std::string::npos) << path;
  if (json) {
    // Keys appear in sorted order (args, command, config), since nlohmann::json keeps its objects
    // sorted by default.
    return R"({"ok":true,"data":{"args":["mcp"],"command":")" + path +
           R"(","config":{"mcpServers":{"tesk":{"args":["mcp"],"command":")" + path + "\"}}}}}\n";
  }
  // The path occurs four times: in three command lines and in the configuration block.
  return "tesk runs as an MCP server with this command:\n"
         "\n"
         "  " +
         path +
         " mcp\n"
         "\n"
         "Claude Code:\n"
         "  claude mcp add -s user tesk -- " +
         path +
         " mcp\n"
         "\n"
         "Codex:\n"
         "  codex mcp add tesk -- " +
         path +
         " mcp\n"
         "\n"
         "Claude Desktop, Cursor, Windsurf and other apps: add this to the app's MCP config.\n"
         "\n"
         "{\n"
         "  \"mcpServers\": {\n"
         "    \"tesk\": {\n"
         "      \"args\": [\n"
         "        \"mcp\"\n"
         "      ],\n"
         "      \"command\": \"" +
         path +
         "\"\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// Spelled out in full instead of using expected_config, so the layout is pinned independently of
// that helper.
TEST(McpConfig, HumanText) {
  EXPECT_EQ(mcp_config_text("/usr/local/bin/tesk-cli", false),
            "tesk runs as an MCP server with this command:\n"
            "\n"
            "  /usr/local/bin/tesk-cli mcp\n"
            "\n"
            "Claude Code:\n"
            "  claude mcp add -s user tesk -- /usr/local/bin/tesk-cli mcp\n"
            "\n"
            "Codex:\n"
            "  codex mcp add tesk -- /usr/local/bin/tesk-cli mcp\n"
            "\n"
            "Claude Desktop, Cursor, Windsurf and other apps: add this to the app's MCP config.\n"
            "\n"
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tesk\": {\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\": \"/usr/local/bin/tesk-cli\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(McpConfig, PathWithSpaceIsQuotedInTheCommandsOnly) {
  const std::string text = mcp_config_text("/Users/a b/tesk-cli", false);
  EXPECT_NE(text.find("\n  '/Users/a b/tesk-cli' mcp\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  claude mcp add -s user tesk -- '/Users/a b/tesk-cli' mcp\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  codex mcp add tesk -- '/Users/a b/tesk-cli' mcp\n"), std::string::npos) << text;
  // Inside the JSON block the path is a plain string, so it carries no single quotes.
  EXPECT_NE(text.find("      \"command\": \"/Users/a b/tesk-cli\"\n"), std::string::npos) << text;
  // Exactly the three command lines carry quotes.
  std::size_t quoted = 0;
  // Stepping one past the start of each match keeps find() from returning the same one again.
  for (std::size_t at = 0; (at = text.find("'/Users/a b/tesk-cli'", at)) != std::string::npos; ++at) ++quoted;
  EXPECT_EQ(quoted, 3u);

  EXPECT_EQ(
      mcp_config_text("/Users/a b/tesk-cli", true),
      R"({"ok":true,"data":{"args":["mcp"],"command":"/Users/a b/tesk-cli","config":{"mcpServers":{"tesk":{"args":["mcp"],"command":"/Users/a b/tesk-cli"}}}}})"
      "\n");
}

TEST(McpConfig, OnlyTheSpaceIsQuoted) {
  // Other characters are shown as they are; the JSON forms escape what JSON needs.
  const std::string text = mcp_config_text("/opt/it's\"here/tesk-cli", false);
  EXPECT_NE(text.find("\n  /opt/it's\"here/tesk-cli mcp\n"), std::string::npos) << text;
  // In this raw string the backslash is literal: JSON escapes the double quote but leaves the
  // apostrophe alone.
  EXPECT_NE(text.find(R"("command": "/opt/it's\"here/tesk-cli")"), std::string::npos) << text;
}

TEST(McpConfig, JsonWhenAnyArgumentIsExactlyJsonFlag) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  const std::vector<Case> cases = {
      {{"tesk-cli", "mcp", "config"}, false},
      {{"tesk-cli", "mcp", "config", "--json"}, true},
      {{"tesk-cli", "mcp", "config", "extra", "--json", "words"}, true},
      {{"--json", "mcp", "config"}, true},  // the program name counts too
      {{"tesk-cli", "mcp", "config", "--JSON", "-json", "--json=1"}, false},
      {{"tesk-cli", "mcp", "config", "extra", "words"}, false},
  };
  // The running executable is the test binary here, so its own path is expected, not that of
  // tesk-cli.
  const std::string self = fs::canonical("/proc/self/exe").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
    ASSERT_TRUE(out);
    print_mcp_config(c.args, out.get());
    // The same stream was just written, so it has to be repositioned before it can be read.
    std::rewind(out.get());
    // Room for 65536 bytes, then cut down to what was actually read.
    std::string written(1 << 16, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), out.get()));
    EXPECT_EQ(written, expected_config(self, c.json));
  }
}

TEST(McpConfig, ExecutablePathIsCanonical) { EXPECT_EQ(executable_path(), fs::canonical("/proc/self/exe").string()); }

// Runs `program` with `args` and returns its standard output and exit status.
std::pair<std::string, int> run(const fs::path& program, const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // The program path doubles as argv[0], so a program started through a link sees the link's
    // name there.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv() finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads to the end of the stream before waiting for the child, which could otherwise block on a
  // full pipe while the parent waits for it. The end is seen only because the parent has closed
  // its own write end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The link differs from its target in both name and folder, and its folder contains a space.
// Showing the link's path would therefore change the text and add quotes, and the comparison would
// fail.
TEST(McpConfig, SymbolicLinkShowsItsTarget) {
  testing::TempDir dir;
  const fs::path link_dir = dir.path() / "with space";
  fs::create_directories(link_dir);
  const fs::path link = link_dir / "tesk";
  fs::create_symlink(TESK_CLI_PATH, link);
  // Resolved as well, in case the configured path itself runs through links.
  const std::string target = fs::canonical(TESK_CLI_PATH).string();

  const auto [json_line, json_status] = run(link, {"mcp", "config", "--json"});
  EXPECT_EQ(json_status, 0);
  EXPECT_EQ(json_line, expected_config(target, true));

  // An extra word other than "--json" leaves the human text in place.
  const auto [text, text_status] = run(link, {"mcp", "config", "more"});
  EXPECT_EQ(text_status, 0);
  EXPECT_EQ(text, expected_config(target, false));
}

}  // namespace
}  // namespace tesk::cli
