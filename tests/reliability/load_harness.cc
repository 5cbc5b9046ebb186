// Load: 200 concurrent socket clients for a bounded time while tesk-core records with 2 ms
// microphone buffers. The clients mix status, list and devices requests (one or several per
// connection, some pipelined), bad requests, half-written lines and connections dropped in the
// middle of a request.
//
// Checked: every request is answered with a well-formed line, or refused cleanly (a "bad
// request" answer, or the connection closed without an answer where the protocol says so);
// no connection is left hanging; the recording drops no audio and its microphone track is the
// simulated tone without gaps; no descriptor of the core is leaked; the core's memory stays flat
// (in a plain build); and the core exits cleanly when asked to quit (under ASan its leak check
// runs at that exit).
//
//   tesk_reliability_load [seconds, default 10] [clients, default 200]
//
// Prints requests answered, latency percentiles, dropped audio, peak memory and descriptor counts.
// Exit status 0 when every check passed, 1 otherwise. TESK_LOAD_SEED=<n> repeats a client mix.

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tests/reliability/core_harness.h"
#include "tests/reliability/track_check.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_UNDER_ASAN 1
#endif
#endif

namespace tesk::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// What the clients saw, summed over all of them.
struct Tally {
  std::uint64_t answered = 0;        // well-formed answers to valid requests
  std::uint64_t refused = 0;         // well-formed "bad request" answers
  std::uint64_t closed_cleanly = 0;  // connections the core closed without an answer, as it should
  std::uint64_t dropped = 0;         // requests whose client left on purpose before the answer
  std::uint64_t faults = 0;          // anything else: no answer, a malformed or wrong answer, ...
  std::vector<double> latencies_ms;  // per answered or refused request
  std::vector<std::string> fault_samples;

  void fault(std::string what) {
    ++faults;
    if (fault_samples.size() < 10) fault_samples.push_back(std::move(what));
  }
  void merge(Tally&& o) {
    answered += o.answered;
    refused += o.refused;
    closed_cleanly += o.closed_cleanly;
    dropped += o.dropped;
    faults += o.faults;
    latencies_ms.insert(latencies_ms.end(), o.latencies_ms.begin(), o.latencies_ms.end());
    for (auto& f : o.fault_samples) {
      if (fault_samples.size() < 10) fault_samples.push_back(std::move(f));
    }
  }
};

// Lines the core must refuse with "bad request: ...", keeping the connection open.
const char* const kBadLines[] = {
    "{}",
    "not json",
    R"({"cmd":"Start"})",
    R"({"cmd":"set_mixed_file"})",
    "",
    R"({"cmd":"list","limit":-1})",
    "[1,2,3]",
    R"({"cmd":7})",
    "{\"cmd\":\"status\"",
    R"({"cmd":"list","limit":"many"})",
};

enum class Good { status, list, devices };

std::string request_line(Good g, std::mt19937_64& rng) {
  switch (g) {
    case Good::status: return R"({"cmd":"status"})";
    case Good::list: return json{{"cmd", "list"}, {"limit", std::uniform_int_distribution<int>(0, 20)(rng)}}.dump();
    case Good::devices: return R"({"cmd":"devices"})";
  }
  return {};
}

// Why the answer to a valid request is not the one it must be; empty when it is.
std::string wrong_answer(Good g, const json& a) {
  if (!a.is_object() || a.value("ok", false) != true || !a.contains("data")) return "not a success";
  const json& d = a["data"];
  switch (g) {
    case Good::status:
      if (d.value("core_running", false) != true || d.value("status", "") != "recording") return "status not recording";
      return {};
    case Good::list: return d.is_array() ? "" : "list is not an array";
    case Good::devices:
      for (const auto& dev : d) {
        if (dev.value("name", "") == "Built-in Microphone") return {};
      }
      return "devices without the microphone";
  }
  return "?";
}

class LoadClient {
 public:
  LoadClient(fs::path socket, std::uint64_t seed, Clock::time_point until)
      : socket_(std::move(socket)), rng_(seed), until_(until) {}

  Tally run() {
    while (Clock::now() < until_) one_connection();
    return std::move(tally_);
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Sends `line` and checks the one answer line that must come back; returns false when the
  // connection is no longer usable.
  bool ask(SocketClient& c, const std::string& line, std::optional<Good> good) {
    const auto sent = Clock::now();
    if (!c.send_raw(line + "\n")) {
      tally_.fault("send failed");
      return false;
    }
    return take_answer(c, sent, good);
  }

  bool take_answer(SocketClient& c, Clock::time_point sent, std::optional<Good> good) {
    const auto answer = c.read_line();
    if (!answer) {
      tally_.fault(c.timed_out() ? "no answer within 60 s" : "connection closed instead of an answer");
      return false;
    }
    tally_.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    const json a = json::parse(*answer, nullptr, false);
    if (a.is_discarded()) {
      tally_.fault("malformed answer line: " + answer->substr(0, 200));
      return false;
    }
    if (good) {
      if (const std::string why = wrong_answer(*good, a); !why.empty()) {
        tally_.fault(why + ": " + answer->substr(0, 200));
        return false;
      }
      ++tally_.answered;
    } else {
      if (a.value("ok", true) != false || !a.value("error", "").starts_with("bad request: ")) {
        tally_.fault("a bad request was not refused: " + answer->substr(0, 200));
        return false;
      }
      ++tally_.refused;
    }
    return true;
  }

  // After the client has said all it will say: the core must close the connection, and may first
  // answer what it received.
  void expect_close_after(SocketClient& c) {
    ::shutdown(c.fd(), SHUT_WR);
    for (;;) {
      const auto line = c.read_line();
      if (line) {
        const json a = json::parse(*line, nullptr, false);
        if (a.is_discarded() || !a.contains("ok")) {
          tally_.fault("malformed answer line: " + line->substr(0, 200));
          return;
        }
        ++tally_.refused;
        continue;
      }
      if (c.timed_out()) {
        tally_.fault("connection left open after the client finished");
      } else {
        ++tally_.closed_cleanly;
      }
      return;
    }
  }

  void one_connection() {
    SocketClient c(socket_);
    if (!c.connected()) {
      tally_.fault("connect failed");
      std::this_thread::sleep_for(milliseconds(10));
      return;
    }
    const int kind = pick(100);
    if (kind < 45) {
      // One to five valid requests, one after another.
      for (int n = 1 + pick(5); n > 0; --n) {
        const auto g = static_cast<Good>(pick(3));
        if (!ask(c, request_line(g, rng_), g)) return;
      }
    } else if (kind < 55) {
      // Pipelined: several requests in one write, answers in order.
      std::vector<std::optional<Good>> sent;
      std::string bytes;
      for (int n = 2 + pick(3); n > 0; --n) {
        if (pick(4) == 0) {
          bytes += std::string(kBadLines[pick(std::size(kBadLines))]) + (pick(2) ? "\r\n" : "\n");
          sent.emplace_back();
        } else {
          const auto g = static_cast<Good>(pick(3));
          bytes += request_line(g, rng_) + "\n";
          sent.emplace_back(g);
        }
      }
      const auto at = Clock::now();
      if (!c.send_raw(bytes)) {
        tally_.fault("send failed");
        return;
      }
      for (const auto& g : sent) {
        if (!take_answer(c, at, g)) return;
      }
    } else if (kind < 70) {
      // Bad requests, then a good one on the same connection: a refusal keeps it open.
      if (!ask(c, kBadLines[pick(std::size(kBadLines))], std::nullopt)) return;
      if (!ask(c, R"({"cmd":"status"})", Good::status)) return;
    } else if (kind < 78) {
      // Half a line, then the end of what the client writes.
      const std::string line = request_line(static_cast<Good>(pick(3)), rng_);
      if (!c.send_raw(line.substr(0, 1 + static_cast<std::size_t>(pick(static_cast<int>(line.size()) - 1))))) {
        tally_.fault("send failed");
        return;
      }
      expect_close_after(c);
    } else if (kind < 82) {
      // A line that is not UTF-8: the core closes without an answer.
      if (!c.send_raw("{\"cmd\":\"st\xff\xfe\"}\n")) {
        tally_.fault("send failed");
        return;
      }
      const auto line = c.read_line();
      if (line) {
        tally_.fault("an answer to a line that is not UTF-8: " + line->substr(0, 200));
      } else if (c.timed_out()) {
        tally_.fault("connection left open after a line that is not UTF-8");
      } else {
        ++tally_.closed_cleanly;
      }
    } else if (kind < 92) {
      // A whole request, then gone before the answer.
      if (c.send_raw(request_line(static_cast<Good>(pick(3)), rng_) + "\n")) ++tally_.dropped;
    } else if (kind < 96) {
      // Half a request, then gone.
      (void)c.send_raw(R"({"cmd":"sta)");
      ++tally_.dropped;
    } else {
      // Connected and gone without a word.
      ++tally_.dropped;
    }
  }

  fs::path socket_;
  std::mt19937_64 rng_;
  Clock::time_point until_;
  Tally tally_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

int run(int duration_s, int clients) {
  ::signal(SIGPIPE, SIG_IGN);
  std::uint64_t seed = 0;
  if (const char* s = std::getenv("TESK_LOAD_SEED"); s != nullptr && *s != '\0') {
    seed = std::stoull(s);
  } else {
    seed = std::random_device{}();
  }
  std::printf("load: %d clients for %d s during a recording with 2 ms microphone buffers (seed %llu)\n", clients,
              duration_s, static_cast<unsigned long long>(seed));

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
  if (!control) {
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
  // The recording's own descriptors (tracks, captures) are open now; this is the baseline.
  const auto fds_before = descriptor_count(core.pid());
  const auto mem_before = memory_of(core.pid());

  const auto begin = Clock::now();
  const auto until = begin + seconds(duration_s);
  std::atomic<bool> sampling{true};
  std::uint64_t rss_peak = 0, rss_warm = 0;
  // Memory a quarter into the run, once every connection kind has been served many times.
  const auto warm_at = begin + (until - begin) / 4;
  std::thread sampler([&] {
    while (sampling.load()) {
      if (const auto m = memory_of(core.pid())) {
        rss_peak = std::max(rss_peak, m->rss_kib);
        if (rss_warm == 0 && Clock::now() >= warm_at) rss_warm = m->rss_kib;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  std::vector<Tally> tallies(static_cast<std::size_t>(clients));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        tallies[static_cast<std::size_t>(i)] =
            LoadClient(core.socket(), seed * 1000 + static_cast<std::uint64_t>(i), until).run();
      });
    }
  }
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - begin).count();
  Tally all;
  for (auto& t : tallies) all.merge(std::move(t));

  // Closed connections are noticed by the core asynchronously: wait for its count to settle.
  std::optional<std::size_t> fds_after;
  testing::wait_until(
      [&] {
        fds_after = descriptor_count(core.pid());
        return fds_after && fds_before && *fds_after <= *fds_before;
      },
      seconds(20), milliseconds(50));
  sampling = false;
  sampler.join();
  const auto mem_after = memory_of(core.pid());

  const json stopped = control->request({{"cmd", "stop"}});
  json meta;
  if (stopped.value("ok", false) != true) {
    fail("stop: " + stopped.dump());
  } else {
    std::ifstream in(folder / "meta.json");
    meta = json::parse(in, nullptr, false);
  }
  const std::uint64_t mic_dropped =
      meta.is_object() && meta.contains("dropped") ? meta["dropped"].value("mic_ms", 0ULL) : 0;
  const std::uint64_t system_dropped =
      meta.is_object() && meta.contains("dropped") ? meta["dropped"].value("system_ms", 0ULL) : 0;

  const TrackRead mic = read_track(folder / "mic.wav");
  const ToneReport tone = check_tone(mic.track.samples, mic.track.sample_rate, kMicFreq, kMicAmplitude);
  const TrackRead sys = read_track(folder / "system.wav");
  const ToneReport sys_tone = check_tone(sys.track.samples, sys.track.sample_rate, kSystemFreq, kSystemAmplitude);

  const json quit = control->request({{"cmd", "quit"}});
  const auto exit_status = core.wait_exit(seconds(30));

  // Figures.
  const std::uint64_t requests = all.answered + all.refused;
  std::printf("requests answered: %llu valid, %llu refused as bad requests (%.0f per second)\n",
              static_cast<unsigned long long>(all.answered), static_cast<unsigned long long>(all.refused),
              static_cast<double>(requests) / elapsed_s);
  std::printf(
      "connections closed by the core without an answer, as due: %llu; requests abandoned by their client: %llu\n",
      static_cast<unsigned long long>(all.closed_cleanly), static_cast<unsigned long long>(all.dropped));
  std::printf("latency ms: p50 %.1f, p99 %.1f, max %.1f\n", percentile(all.latencies_ms, 0.5),
              percentile(all.latencies_ms, 0.99), percentile(all.latencies_ms, 1.0));
  std::printf(
      "dropped audio: mic %llu ms, system %llu ms; mic track %zu windows of tone, %zu bad, %zu samples of gaps\n",
      static_cast<unsigned long long>(mic_dropped), static_cast<unsigned long long>(system_dropped), tone.windows,
      tone.bad_windows, tone.inner_silence);
  // The kernel updates VmHWM lazily, so a sample can read a little above it: the peak is the larger.
  const std::uint64_t peak = std::max(rss_peak, mem_after ? mem_after->hwm_kib : 0);
  std::printf(
      "core memory KiB: RSS %llu before, %llu a quarter in, %llu after; peak %llu\n",
      static_cast<unsigned long long>(mem_before ? mem_before->rss_kib : 0), static_cast<unsigned long long>(rss_warm),
      static_cast<unsigned long long>(mem_after ? mem_after->rss_kib : 0), static_cast<unsigned long long>(peak));
  std::printf("core descriptors: %zu before, %zu after\n", fds_before.value_or(0), fds_after.value_or(0));

  // Checks: correctness only; no figure above is held to a speed.
  if (all.faults != 0) {
    fail(std::to_string(all.faults) + " client faults");
    for (const auto& f : all.fault_samples) std::printf("  e.g. %s\n", f.c_str());
  }
  if (all.answered == 0 || all.refused == 0) fail("the mix never got an answer of some kind");
  if (!fds_before || !fds_after || *fds_after > *fds_before) fail("descriptors leaked");
  if (meta.is_discarded() || !meta.is_object()) fail("meta.json unreadable");
  if (!mic.error.empty()) fail("mic.wav: " + mic.error);
  if (!sys.error.empty()) fail("system.wav: " + sys.error);
#ifndef TESK_UNDER_ASAN
  // Keeping up with 2 ms buffers while the core is busy is a capacity result of the real build;
  // a sanitizer build, several times slower, only reports it (above).
  if (mic_dropped != 0 || system_dropped != 0) fail("the recording dropped audio");
  if (tone.bad_windows != 0 || tone.inner_silence != 0) fail("mic.wav is not the tone throughout: " + tone.first_bad);
  if (sys_tone.bad_windows != 0 || sys_tone.inner_silence != 0) {
    fail("system.wav is not the tone throughout: " + sys_tone.first_bad);
  }
#endif
#ifndef TESK_UNDER_ASAN
  // A leak grows with the requests served; the allocator's own settling does not. Under ASan the
  // quarantine of freed memory grows by design, so there the leak check at exit stands in.
  const std::uint64_t end_rss = mem_after ? mem_after->rss_kib : 0;
  const std::uint64_t margin = std::max<std::uint64_t>(32 * 1024, rss_warm / 2);
  if (rss_warm == 0 || end_rss > rss_warm + margin) {
    fail("core memory grew from " + std::to_string(rss_warm) + " to " + std::to_string(end_rss) + " KiB");
  }
#endif
  if (quit.value("ok", false) != true) fail("quit: " + quit.dump());
  if (exit_status != std::optional<int>(0)) {
    fail("the core's exit status is " +
         (exit_status ? std::to_string(*exit_status) : std::string("none (still running)")));
  }
  std::printf("%s\n", failures.empty() ? "load: all checks passed" : "load: FAILED");
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace tesk::reliability

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 200;
  if (seconds <= 0 || clients <= 0) {
    std::fprintf(stderr, "usage: %s [seconds, default 10] [clients, default 200]\n", argv[0]);
    return 64;
  }
  return tesk::reliability::run(seconds, clients);
}
