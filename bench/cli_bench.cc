// What a user pays for tesk-cli: whole-process timings of `tesk-cli status --json` against the
// same exchange made by a minimal client (socat), and, with the core down, the local status
// against `cat state.json`. Each command runs N times (default 200; pass another count), in
// alternation so both sides see the same machine load. Prints mean and median per run and the
// ratios (goals: within 1.3x of socat; within 2x of cat).
//
// Runs the real tesk-core with a private HOME and the simulated hardware.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "testing/scenario_file.h"
#include "testing/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs argv with standard input from `input` (a file) and output to /dev/null; returns the
// wall time in microseconds, or -1 when it failed.
double run_once(const std::vector<std::string>& argv, const fs::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? us : -1;
}

struct Stats {
  double mean = 0;
  double median = 0;
  int failures = 0;
};

Stats stats(std::vector<double> samples) {
  Stats s;
  s.failures = static_cast<int>(std::count(samples.begin(), samples.end(), -1.0));
  std::erase(samples, -1.0);
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  s.median = samples[samples.size() / 2];
  return s;
}

void compare(const char* title, const char* a_name, const std::vector<std::string>& a, const char* b_name,
             const std::vector<std::string>& b, const fs::path& input, int runs, double goal) {
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(run_once(a, input));
    tb.push_back(run_once(b, input));
  }
  const Stats sa = stats(ta), sb = stats(tb);
  std::printf("%s (%d runs each)\n", title, runs);
  std::printf("  %-28s mean %8.0f us  median %8.0f us  failed %d\n", a_name, sa.mean, sa.median, sa.failures);
  std::printf("  %-28s mean %8.0f us  median %8.0f us  failed %d\n", b_name, sb.mean, sb.median, sb.failures);
  const double ratio = sb.median > 0 ? sa.median / sb.median : 0;
  std::printf("  ratio (median) %.2fx  goal <= %.1fx  %s\n\n", ratio, goal, ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string cli = (bin / "tesk-cli").string();
  const std::string core = (bin / "tesk-core").string();
  const std::string socat = "/usr/bin/socat";
  if (!fs::exists(socat)) {
    std::fprintf(stderr, "socat is missing (scripts/install-deps.sh installs it)\n");
    return 1;
  }

  const fs::path home = fs::temp_directory_path() / ("tesk-bench-cli-" + std::to_string(::getpid()));
  fs::create_directories(home / "tesk");
  fs::permissions(home / "tesk", fs::perms::owner_all);
  tesk::testing::write_scenario(
      home / "scenario.json",
      {{"default_input", "Built-in Microphone"},
       {"default_output", "Built-in Speakers"},
       {"devices", {{{"name", "Built-in Microphone"}}, {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
       {"tap", nlohmann::json::object()}});
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TESK_AUDIO", ("sim:" + (home / "scenario.json").string()).c_str(), 1);
  const fs::path request = home / "request.txt";
  std::ofstream(request) << "{\"cmd\":\"status\"}\n";
  const fs::path socket = home / "tesk" / "tesk.sock";

  pid_t core_pid = 0;
  char* core_argv[] = {const_cast<char*>(core.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (::posix_spawn(&core_pid, core.c_str(), &actions, nullptr, core_argv, environ) != 0 ||
      !tesk::testing::wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(15),
                                 std::chrono::milliseconds(20))) {
    std::fprintf(stderr, "tesk-core did not come up\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  compare("status against a running core", "tesk-cli status --json", {cli, "status", "--json"},
          "socat (same request line)", {socat, "-", "UNIX-CONNECT:" + socket.string()}, request, runs, 1.3);

  ::kill(core_pid, SIGTERM);
  ::waitpid(core_pid, nullptr, 0);
  compare("status with the core down", "tesk-cli status --json", {cli, "status", "--json"}, "cat state.json",
          {"/bin/cat", (home / "tesk" / "state.json").string()}, request, runs, 2.0);

  fs::remove_all(home);
  return 0;
}
