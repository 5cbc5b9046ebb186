// Disk load: tesk-core records with 2 ms microphone buffers while other programs fill large files
// and flush them, round after round (`dd if=/dev/zero bs=1M count=N conv=fsync` in a loop, several
// at once), and busy loops keep every CPU busy. A disk that stalls for seconds on each flush must not cost
// the recording any audio: the tracks are written behind the captures, never in their way.
//
// Checked: meta.json reports no dropped audio on either track; both tracks are valid WAV files
// holding their tone without gaps; every status request during the recording is answered and
// says "recording"; the core exits cleanly when asked to quit. How long a status answer took is
// printed, not held to a time.
//
//   tesk_reliability_disk_load [seconds, default 20] [MiB per flush round, default 512]
//                              [writers, default 4] [busy loops, default 4]
//
// The files live in the run's temporary folder; the writers' rounds together are cut to a
// quarter of the free space there. One writer stalls a slow disk for seconds; a fast one needs
// several flushing at once to stall as long. Prints dropped audio per track, status latency percentiles and what the
// load wrote. Exit status 0 when every check passed, 1 otherwise.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/machine_load.h"
#include "testing/temp_dir.h"
#include "tests/reliability/core_harness.h"
#include "tests/reliability/track_check.h"

namespace tesk::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// One status request at a time on one connection, a few times a second, as tesk-shell's live view
// and the menu-bar status do, for as long as the recording runs.
class StatusPoller {
 public:
  explicit StatusPoller(SocketClient client) : client_(std::move(client)), thread_([this] { run(); }) {}
  ~StatusPoller() { finish(); }

  // Ends the polling after the request in flight; idempotent.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Valid after finish().
  std::vector<double>& latencies_ms() { return latencies_ms_; }
  [[nodiscard]] std::size_t faults() const { return faults_; }
  [[nodiscard]] const std::string& first_fault() const { return first_fault_; }

 private:
  void run() {
    while (!stop_) {
      const auto sent = Clock::now();
      const json a = client_.request({{"cmd", "status"}});
      latencies_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (a.is_null() || a.is_discarded()) {
        fault(client_.timed_out() ? "no status answer within 60 s" : "the status connection closed");
        return;
      }
      if (a.value("ok", false) != true || a["data"].value("status", "") != "recording") {
        fault("status not recording: " + a.dump().substr(0, 200));
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  void fault(std::string what) {
    if (faults_++ == 0) first_fault_ = std::move(what);
  }

  SocketClient client_;
  std::atomic<bool> stop_{false};
  std::vector<double> latencies_ms_;
  std::size_t faults_ = 0;
  std::string first_fault_;
  std::thread thread_;  // last: starts once the rest is set up
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::uint64_t dropped_ms(const json& meta, const char* key) {
  return meta.is_object() && meta.contains("dropped") ? meta["dropped"].value(key, std::uint64_t{0}) : 0;
}

int run(int duration_s, std::uint64_t round_mib, int writers, int busy_loops) {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf(
      "disk load: %d s of recording with 2 ms microphone buffers while %d writers write and flush %llu MiB "
      "rounds and %d busy loops spin\n",
      duration_s, writers, static_cast<unsigned long long>(round_mib), busy_loops);
  std::fflush(stdout);

  testing::TempDir home;
  CoreHarness core(TESK_CORE_PATH, home.path());
  core.use_hardware(standard_hardware(96));  // 96 frames at 48 kHz: a callback every 2 ms
  core.start();
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    std::printf("FAIL: %s\n", what.c_str());
    failures.push_back(std::move(what));
  };

  auto control = core.connect();
  auto status_client = core.connect();
  if (!control || !status_client) {
    fail("the core never listened");
    return 1;
  }
  (void)control->request({{"cmd", "set_mixed_file"}, {"enabled", false}});
  const json started = control->request({{"cmd", "start"}});
  if (started.value("ok", false) != true) {
    fail("start: " + started.dump());
    return 1;
  }
  const fs::path folder = started["data"]["folder"].get<std::string>();

  // The load runs from just after the start to just after the stop, so the stop's own writes
  // meet it too; the objects end it on every way out of this function.
  StatusPoller poller(std::move(*status_client));
  testing::DiskFlushLoad disk(home.path() / "disk-load.bin", round_mib * testing::DiskFlushLoad::kMiB, writers);
  testing::BusyLoops busy(busy_loops);
  if (disk.round_bytes() != round_mib * testing::DiskFlushLoad::kMiB) {
    std::printf("the disk is small: rounds of %llu MiB instead\n",
                static_cast<unsigned long long>(disk.round_bytes() / testing::DiskFlushLoad::kMiB));
  }
  if (disk.round_bytes() == 0) fail("no room on the disk for the load");

  const auto begin = Clock::now();
  std::this_thread::sleep_for(seconds(duration_s));  // the run's length, not a wait for an event
  poller.finish();
  const auto stop_sent = Clock::now();
  const json stopped = control->request({{"cmd", "stop"}});
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_sent).count();
  const double loaded_s = std::chrono::duration<double>(Clock::now() - begin).count();
  busy.stop();
  disk.stop();

  json meta;
  if (stopped.value("ok", false) != true) {
    fail("stop: " + stopped.dump());
  } else {
    std::ifstream in(folder / "meta.json");
    meta = json::parse(in, nullptr, false);
  }
  const std::uint64_t mic_dropped = dropped_ms(meta, "mic_ms");
  const std::uint64_t system_dropped = dropped_ms(meta, "system_ms");
  const TrackRead mic = read_track(folder / "mic.wav");
  const ToneReport mic_tone = check_tone(mic.track.samples, mic.track.sample_rate, kMicFreq, kMicAmplitude);
  const TrackRead sys = read_track(folder / "system.wav");
  const ToneReport sys_tone = check_tone(sys.track.samples, sys.track.sample_rate, kSystemFreq, kSystemAmplitude);

  const json quit = control->request({{"cmd", "quit"}});
  const auto exit_status = core.wait_exit(seconds(30));

  // Figures.
  auto& latencies = poller.latencies_ms();
  std::printf("load: %.1f s, %llu MiB written in %llu flushed rounds of %llu MiB\n", loaded_s,
              static_cast<unsigned long long>(disk.bytes_written() / testing::DiskFlushLoad::kMiB),
              static_cast<unsigned long long>(disk.rounds_flushed()),
              static_cast<unsigned long long>(disk.round_bytes() / testing::DiskFlushLoad::kMiB));
  std::printf("dropped audio: mic %llu ms, system %llu ms\n", static_cast<unsigned long long>(mic_dropped),
              static_cast<unsigned long long>(system_dropped));
  std::printf(
      "mic track: %.1f s, %zu windows of tone, %zu bad, %zu samples of gaps; system track: %.1f s, %zu windows, "
      "%zu bad, %zu samples of gaps\n",
      mic.track.sample_rate ? static_cast<double>(mic.track.samples.size()) / mic.track.sample_rate : 0.0,
      mic_tone.windows, mic_tone.bad_windows, mic_tone.inner_silence,
      sys.track.sample_rate ? static_cast<double>(sys.track.samples.size()) / sys.track.sample_rate : 0.0,
      sys_tone.windows, sys_tone.bad_windows, sys_tone.inner_silence);
  std::printf("status latency ms over %zu requests: p50 %.1f, p99 %.1f, max %.1f; the stop took %.0f ms\n",
              latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
              stop_ms);

  // Checks: correctness only; no figure above is held to a speed.
  if (poller.faults() != 0) fail(std::to_string(poller.faults()) + " status faults, first: " + poller.first_fault());
  if (latencies.empty()) fail("no status request was answered");
  if (meta.is_discarded() || !meta.is_object()) fail("meta.json unreadable");
  if (mic_dropped != 0 || system_dropped != 0) {
    fail("the recording dropped audio");
    // When and where: the core's drop events.
    std::ifstream log(core.data() / "tesk.log");
    for (std::string line; std::getline(log, line);) {
      if (line.find("samples_dropped") != std::string::npos) std::printf("  %s\n", line.c_str());
    }
  }
  if (!mic.error.empty()) fail("mic.wav: " + mic.error);
  if (!sys.error.empty()) fail("system.wav: " + sys.error);
  for (const auto& [name, tone] : {std::pair{"mic.wav", &mic_tone}, std::pair{"system.wav", &sys_tone}}) {
    if (tone->bad_windows != 0 || tone->inner_silence != 0) {
      fail(std::string(name) + " is not the tone throughout: " + std::to_string(tone->bad_windows) + " bad windows" +
           (tone->first_bad.empty() ? "" : " (first: " + tone->first_bad + ")") + ", " +
           std::to_string(tone->inner_silence) + " samples of gaps");
    }
  }
  if (quit.value("ok", false) != true) fail("quit: " + quit.dump());
  if (exit_status != std::optional<int>(0)) {
    fail("the core's exit status is " +
         (exit_status ? std::to_string(*exit_status) : std::string("none (still running)")));
  }
  std::printf("%s\n", failures.empty() ? "disk load: all checks passed" : "disk load: FAILED");
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace tesk::reliability

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const long long round_mib = argc > 2 ? std::atoll(argv[2]) : 512;
  const int writers = argc > 3 ? std::atoi(argv[3]) : 4;
  const int busy_loops = argc > 4 ? std::atoi(argv[4]) : 4;
  if (argc > 5 || seconds <= 0 || round_mib <= 0 || writers <= 0 || busy_loops < 0) {
    std::fprintf(stderr,
                 "usage: %s [seconds, default 20] [MiB per flush round, default 512] [writers, default 4] "
                 "[busy loops, default 4]\n",
                 argv[0]);
    return 64;
  }
  try {
    return tesk::reliability::run(seconds, static_cast<std::uint64_t>(round_mib), writers, busy_loops);
  } catch (const std::exception& e) {
    // Caught so that the load and the core are ended by their destructors on the way out.
    std::printf("disk load: FAILED: %s\n", e.what());
    return 1;
  }
}
