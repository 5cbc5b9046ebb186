// Socket throughput of tesk-core during a recording: 50 clients send {"cmd":"status"} in a loop
// for a few seconds (default 10; pass another number of seconds). Reports requests per second
// and p50/p99 latency, and the recording's dropped audio (which must stay 0).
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
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  constexpr int kClients = 50;
  char tmpl[] = "/tmp/tesk-ipc-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home = tmpl;
  const fs::path data = home / "tesk";
  fs::create_directories(data);
  std::ofstream(data / "consent-notice.json") << R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})";
  fs::permissions(data / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(home / "scenario.json") << nlohmann::json{
      {"default_input", "Built-in Microphone"},
      {"default_output", "Built-in Speakers"},
      {"devices", {{{"name", "Built-in Microphone"}}, {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
      {"tap", {{"sample_rate", 48000}}}}.dump();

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

  std::atomic<bool> go{true};
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::thread> clients;
  const auto began = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int fd = connect_to(socket);
      std::string buffer;
      while (fd >= 0 && go.load()) {
        const auto t0 = Clock::now();
        if (ask(fd, R"({"cmd":"status"})", buffer).empty()) break;
        latencies[static_cast<std::size_t>(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  go = false;
  for (auto& t : clients) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();

  const std::string stopped = ask(control, R"({"cmd":"stop"})", control_buffer);
  ask(control, R"({"cmd":"quit"})", control_buffer);
  ::close(control);
  ::waitpid(core, nullptr, 0);
  fs::remove_all(home);

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::fprintf(stderr, "no requests were answered\n");
    return 1;
  }
  const auto pct = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  const auto result = nlohmann::json::parse(stopped, nullptr, false);
  std::printf("%d clients, %.1f s: %zu status requests = %.0f per second; latency p50 %.0f us, p99 %.0f us\n", kClients,
              wall, all.size(), static_cast<double>(all.size()) / wall, pct(0.5), pct(0.99));
  if (result.is_object() && result.contains("data")) {
    // The result leaves "dropped" out when nothing was lost.
    const auto dropped = result["data"].value("dropped", nlohmann::json());
    std::printf("recording dropped audio: %s\n", dropped.is_null() ? "none" : dropped.dump().c_str());
  } else {
    std::printf("stop answer: %s\n", stopped.c_str());
  }
  return 0;
}
