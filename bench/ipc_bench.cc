// Socket throughput and latency of tesk-core's status during a recording, in two modes:
//   saturated: 50 clients send {"cmd":"status"} back to back (goal: at least 10,000 answers per
//              second);
//   paced:     50 clients each send one every 100 ms, 500 per second in all (goal: p99 under 2 ms).
// Each mode runs for a few seconds (default 10; pass another number of seconds). Reports answers
// per second, p50/p99/max latency, the core's CPU use, and the recording's dropped audio (which
// must stay 0).
//
// Runs the real tesk-core with a private HOME and the simulated hardware (48 kHz mic and tap).

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/scenario_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int connect_to(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its answer line on `fd`; empty on failure.
std::string ask(int fd, const std::string& request, std::string& buffer) {
  const std::string line = request + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return answer;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

constexpr int kClients = 50;
constexpr double kSaturatedGoal = 10000;                       // answers per second
constexpr auto kPacedPeriod = std::chrono::milliseconds(100);  // per client: 10 requests a second
constexpr double kPacedP99GoalUs = 2000;

// User plus system CPU time of `pid` so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  std::vector<double> latencies_us;  // sorted
  double wall_sec = 0;
  double core_cpu_sec = 0;
  int failed_clients = 0;

  double per_second() const { return static_cast<double>(latencies_us.size()) / wall_sec; }
  double pct(double p) const {
    return latencies_us[static_cast<std::size_t>(p * static_cast<double>(latencies_us.size() - 1))];
  }
};

// 50 clients on their own connections for `seconds`. Paced clients send one request every
// kPacedPeriod, spread evenly over the period (at once when the previous answer came later than
// the next was due, which happens only beyond 100 ms). Latency runs from sending to the whole
// answer line.
Run run_clients(const fs::path& socket, pid_t core, int seconds, bool paced) {
  std::atomic<bool> go{true};
  std::atomic<int> failed{0};
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::thread> clients;
  const double cpu_before = cpu_seconds(core);
  const auto began = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int fd = connect_to(socket);
      if (fd < 0) {
        ++failed;
        return;
      }
      std::string buffer;
      auto due = began + kPacedPeriod * i / kClients;
      while (go.load()) {
        if (paced) {
          std::this_thread::sleep_until(due);
          if (!go.load()) break;
        }
        const auto t0 = Clock::now();
        if (ask(fd, R"({"cmd":"status"})", buffer).empty()) {
          ++failed;
          break;
        }
        latencies[static_cast<std::size_t>(i)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        due += kPacedPeriod;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  go = false;
  for (auto& t : clients) t.join();
  Run run;
  run.wall_sec = std::chrono::duration<double>(Clock::now() - began).count();
  run.core_cpu_sec = cpu_seconds(core) - cpu_before;
  run.failed_clients = failed.load();
  for (const auto& l : latencies) run.latencies_us.insert(run.latencies_us.end(), l.begin(), l.end());
  std::sort(run.latencies_us.begin(), run.latencies_us.end());
  return run;
}

void report(const char* mode, const Run& run) {
  std::printf(
      "%-9s %d clients, %.1f s: %zu status answers = %.0f per second; latency p50 %.0f us, p99 %.0f us, max %.0f us;"
      " core CPU %.0f%% of one core, recording included\n",
      mode, kClients, run.wall_sec, run.latencies_us.size(), run.per_second(), run.pct(0.5), run.pct(0.99),
      run.latencies_us.back(), run.core_cpu_sec * 100 / run.wall_sec);
  if (run.failed_clients != 0) std::printf("%-9s %d clients lost their connection\n", mode, run.failed_clients);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/tesk-ipc-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  const fs::path data = home / "tesk";
  fs::create_directories(data);
  std::ofstream(data / "consent-notice.json") << R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})";
  fs::permissions(data / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);
  tesk::testing::write_scenario(
      home / "scenario.json",
      {{"default_input", "Built-in Microphone"},
       {"default_output", "Built-in Speakers"},
       {"devices", {{{"name", "Built-in Microphone"}}, {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
       {"tap", {{"sample_rate", 48000}}}});

  const pid_t core = ::fork();
  if (core == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("TESK_AUDIO", ("sim:" + (home / "scenario.json").string()).c_str(), 1);
    execl(TESK_CORE_PATH, TESK_CORE_PATH, nullptr);
    _exit(127);
  }
  const fs::path socket = data / "tesk.sock";
  int control = -1;
  for (int i = 0; i < 1500 && control < 0; ++i) {
    control = connect_to(socket);
    if (control < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string control_buffer;
  const std::string started = control < 0 ? "" : ask(control, R"({"cmd":"start","mic":null})", control_buffer);
  if (started.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "could not start a recording: %s\n", started.c_str());
    ::kill(core, SIGKILL);
    fs::remove_all(home);
    return 1;
  }

  // What the recording alone costs the core, for comparison with the polled modes.
  const double quiet_before = cpu_seconds(core);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double quiet_cpu = (cpu_seconds(core) - quiet_before) * 100 / 2;

  const Run saturated = run_clients(socket, core, seconds, false);
  const Run paced = run_clients(socket, core, seconds, true);

  const std::string stopped = ask(control, R"({"cmd":"stop"})", control_buffer);
  ask(control, R"({"cmd":"quit"})", control_buffer);
  ::close(control);
  ::waitpid(core, nullptr, 0);
  fs::remove_all(home);

  if (saturated.latencies_us.empty() || paced.latencies_us.empty()) {
    std::fprintf(stderr, "no requests were answered\n");
    return 1;
  }
  std::printf("%-9s core CPU %.0f%% of one core while recording without clients\n", "quiet", quiet_cpu);
  report("saturated", saturated);
  report("paced", paced);
  const auto result = nlohmann::json::parse(stopped, nullptr, false);
  bool dropped_none = false;
  if (result.is_object() && result.contains("data")) {
    // Nothing lost: no "dropped", or zero on both tracks.
    const auto dropped = result["data"].value("dropped", nlohmann::json());
    dropped_none = dropped.is_null() || (dropped.value("mic_ms", 0) == 0 && dropped.value("system_ms", 0) == 0);
    std::printf("recording dropped audio: %s\n", dropped_none ? "none" : dropped.dump().c_str());
  } else {
    std::printf("stop answer: %s\n", stopped.c_str());
  }
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("goals: saturated >= %.0f/s %s; paced p99 < %.0f us %s; no dropped audio %s\n", kSaturatedGoal,
              verdict(saturated.per_second() >= kSaturatedGoal), kPacedP99GoalUs,
              verdict(paced.pct(0.99) < kPacedP99GoalUs), verdict(dropped_none));
  return 0;
}
