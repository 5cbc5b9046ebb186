#include "tests/reliability/core_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tesk::reliability {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

SocketClient::SocketClient(const fs::path& socket, milliseconds read_timeout) {
  fd_ = file::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool SocketClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> SocketClient::read_line() {
  timed_out_ = false;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json SocketClient::request(const nlohmann::json& r) {
  if (!send_raw(r.dump() + "\n")) return nullptr;
  const auto line = read_line();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

std::optional<MemoryFigures> memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  MemoryFigures m;
  bool seen = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (key == "VmRSS:") {
      m.rss_kib = kib;
      seen = true;
    } else if (key == "VmHWM:") {
      m.hwm_kib = kib;
    }
  }
  if (!seen) return std::nullopt;
  return m;
}

std::optional<std::size_t> descriptor_count(pid_t pid) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

nlohmann::json standard_hardware(std::uint32_t mic_buffer_frames) {
  return {{"default_input", "Built-in Microphone"},
          {"default_output", "Built-in Speakers"},
          {"devices",
           {{{"name", "Built-in Microphone"},
             {"buffer_frames", mic_buffer_frames},
             {"signal", {{"type", "sine"}, {"freq_hz", kMicFreq}, {"amplitude", kMicAmplitude}}}},
            {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
          {"tap",
           {{"sample_rate", 48000},
            {"signal", {{"type", "sine"}, {"freq_hz", kSystemFreq}, {"amplitude", kSystemAmplitude}}}}}};
}

CoreHarness::CoreHarness(fs::path core_path, fs::path home)
    : core_path_(std::move(core_path)), home_(std::move(home)), data_(home_ / "tesk"), scenario_(home_ / "scenario.json") {
  fs::create_directories(data_);
  fs::permissions(data_, fs::perms::owner_all);
  {
    std::ofstream(data_ / "consent-notice.json") << R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})";
  }
  fs::permissions(data_ / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);
  use_hardware(standard_hardware());
}

CoreHarness::~CoreHarness() { kill(); }

void CoreHarness::use_hardware(const nlohmann::json& scenario) {
  const fs::path tmp = home_ / "scenario.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << scenario.dump();
    if (!out) throw std::runtime_error("could not write the scenario");
  }
  fs::rename(tmp, scenario_);
}

void CoreHarness::start() {
  if (pid_ > 0) throw std::logic_error("a core is already running");
  const std::string home_env = "HOME=" + home_.string();
  const std::string audio_env = "TESK_AUDIO=sim:" + scenario_.string();
  const std::string core = core_path_.string();
  // Sanitizer settings of the harness (CI runs it under ASan) carry over to the core.
  std::vector<std::string> env = {home_env, audio_env, "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    char* const argv[] = {const_cast<char*>(core.c_str()), nullptr};
    ::execve(core.c_str(), argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

std::optional<SocketClient> CoreHarness::connect(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    SocketClient c(socket());
    if (c.connected()) return c;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void CoreHarness::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<int> CoreHarness::wait_exit(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace tesk::reliability
