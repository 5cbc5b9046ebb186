/*
 * Runs tesk-core as a child process on simulated hardware and reads a process's memory and
 * descriptor use from /proc. The constructor prepares the home directory and a default scenario,
 * so start() can follow at once. use_hardware() rewrites that scenario file, whose path start()
 * hands to the core. After kill(), start() may run again on the same data directory.
 */
#include "tests/reliability/core_harness.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "testing/scenario_file.h"

namespace tesk::reliability {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Returns nothing unless a VmRSS line was seen: a zombie still has a status file but no memory
// lines, and must not pass for a process using 0 KiB.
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
    // "VmRSS:  5120 kB" gives the key with its colon and 5120; the unit stays unread.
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

// The two sources differ in frequency and amplitude, so each track can be checked against its own
// tone.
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

// data_ and scenario_ must use the member home_, as the parameter home is already moved from; this
// needs home_ declared before them.
CoreHarness::CoreHarness(fs::path core_path, fs::path home)
    : core_path_(std::move(core_path)),
      home_(std::move(home)),
      data_(home_ / "tesk"),
      scenario_(home_ / "scenario.json") {
  fs::create_directories(data_);
  fs::permissions(data_, fs::perms::owner_all);
  { std::ofstream(data_ / "consent-notice.json") << R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})"; }
  fs::permissions(data_ / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);
  use_hardware(standard_hardware());
}

CoreHarness::~CoreHarness() { kill(); }

void CoreHarness::use_hardware(const nlohmann::json& scenario) { testing::write_scenario(scenario_, scenario); }

void CoreHarness::start() {
  // Checked before core_ is assigned below, so a running child's handle is never overwritten.
  if (core_.running()) throw std::logic_error("a core is already running");
  // Sanitizer settings of the harness (CI runs it under ASan) carry over to the core.
  std::vector<std::string> extra_env = {"NO_COLOR=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) extra_env.push_back(std::string(name) + "=" + v);
  }
  const testing::CoreCommand command(core_path_, home_, scenario_, std::move(extra_env));
  core_ = testing::CoreProcess::start(command);
}

std::optional<SocketClient> CoreHarness::connect(milliseconds timeout) {
  return testing::connect_when_listening(socket(), timeout);
}

void CoreHarness::kill() { core_.kill(); }

std::optional<int> CoreHarness::wait_exit(milliseconds timeout) { return core_.wait_exit(timeout); }

}  // namespace tesk::reliability
