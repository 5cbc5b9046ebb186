// Crash consistency: tesk-core is killed with SIGKILL at random moments of 20 short recordings —
// while a start is under way, while recording, just before and just after the 5-second
// checkpoint, while stopping and while the combined file is being made — and restarted each
// time. After every restart each recording folder must be either unlisted (no meta.json) or
// finished ("done", "interrupted" or "failed"), every WAV file must be a valid WAV whose header
// describes no more than the file holds, and the audio in the tracks must be the tones the
// simulated hardware played.
//
// The moments come from a seeded generator; the seed is printed, and TESK_CRASH_SEED=<n> runs
// the same plan again (the kills land at the same delays; what the core is doing at that
// instant can still differ slightly from run to run).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_store/meta.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tests/reliability/core_harness.h"
#include "tests/reliability/track_check.h"

namespace tesk::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

enum class Moment { starting, recording, before_checkpoint, after_checkpoint, stopping, mixing };

const char* name_of(Moment m) {
  switch (m) {
    case Moment::starting: return "starting";
    case Moment::recording: return "recording";
    case Moment::before_checkpoint: return "before checkpoint";
    case Moment::after_checkpoint: return "after checkpoint";
    case Moment::stopping: return "stopping";
    case Moment::mixing: return "mixing";
  }
  return "?";
}

// 20 rounds: every moment several times, in an order drawn from the seed.
std::vector<Moment> plan(std::mt19937_64& rng) {
  std::vector<Moment> rounds;
  const std::pair<Moment, int> counts[] = {{Moment::starting, 4},          {Moment::recording, 3},
                                           {Moment::before_checkpoint, 3}, {Moment::after_checkpoint, 3},
                                           {Moment::stopping, 4},          {Moment::mixing, 3}};
  for (const auto& [moment, n] : counts) rounds.insert(rounds.end(), static_cast<std::size_t>(n), moment);
  std::shuffle(rounds.begin(), rounds.end(), rng);
  return rounds;
}

std::uint64_t seed() {
  if (const char* s = std::getenv("TESK_CRASH_SEED"); s != nullptr && *s != '\0') return std::stoull(s);
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) | rd();
}

// The data size in a WAV header on disk; nothing when the file or its header is not there yet.
std::optional<std::uint32_t> described_bytes(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  unsigned char h[44];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  return static_cast<std::uint32_t>(h[40] | h[41] << 8 | h[42] << 16 | static_cast<std::uint32_t>(h[43]) << 24);
}

std::string status_in(const fs::path& folder) {
  std::ifstream in(folder / "meta.json");
  if (!in) return "no meta.json";
  const json meta = json::parse(in, nullptr, false);
  return meta.is_object() ? meta.value("status", "?") : "unreadable meta.json";
}

class CrashConsistency : public ::testing::Test {
 protected:
  testing::TempDir home;
  CoreHarness core{TESK_CORE_PATH, home.path()};
  // Folders already checked in a final state, by a signature of their files; a folder whose
  // files have not changed since is not read again.
  std::map<std::string, std::string> checked_;

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // a converter left by a killed core comes back to us
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    core.kill();
    testing::kill_descendants();
  }

  // Reaps converter processes orphaned by a killed core, so none piles up as a zombie.
  static void reap_orphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  static std::string signature(const fs::path& folder) {
    std::string sig;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::error_code ec;
      sig += e.path().filename().string() + ":" + std::to_string(fs::file_size(e.path(), ec)) + ":" +
             std::to_string(fs::last_write_time(e.path(), ec).time_since_epoch().count()) + ";";
    }
    return sig;
  }

  void check_track(const fs::path& wav, const std::string& status, double freq, double amplitude) {
    SCOPED_TRACE(wav.filename().string());
    const TrackRead read = read_track(wav);
    ASSERT_TRUE(read.error.empty()) << wav << ": " << read.error;
    const TrackFile& t = read.track;
    if (status == "done") {
      EXPECT_EQ(44U + t.data_size, t.file_size) << "a finished track's header describes the whole file";
    }
    // Everything in the file came from the device: the part the last header write describes
    // and whatever was appended after it.
    const ToneReport tone = check_tone(t.samples, t.sample_rate, freq, amplitude);
    EXPECT_EQ(tone.bad_windows, 0U) << tone.bad_windows << " of " << tone.windows << " windows are not the tone; first "
                                    << tone.first_bad;
    EXPECT_EQ(tone.inner_silence, 0U) << "silent gaps inside the audio";
    EXPECT_LE(tone.leading_silence, t.sample_rate / 10) << "silence before the audio";
    EXPECT_LE(tone.trailing_silence, t.sample_rate / 2) << "silence after the audio";
    if (t.described_samples() > t.sample_rate) {
      EXPECT_GT(tone.windows * 50U, t.described_samples() / t.sample_rate * 40U)
          << "too little of the audio was judged";
    }
  }

  // Every folder under recordings/ as the restarted core left it.
  void check_folders(const std::set<std::string>& listed) {
    std::set<std::string> with_meta;
    for (const auto& entry : fs::directory_iterator(core.recordings())) {
      const fs::path folder = entry.path();
      if (folder.filename() == "latest") continue;
      SCOPED_TRACE(folder.filename().string());
      ASSERT_TRUE(entry.is_directory()) << "unexpected file " << folder;
      const std::string sig = signature(folder);
      const bool has_meta = fs::exists(folder / "meta.json");
      if (has_meta) with_meta.insert(folder.string());
      if (auto it = checked_.find(folder.string()); it != checked_.end() && it->second == sig) continue;

      std::string status;
      if (has_meta) {
        const auto meta = Meta::load(folder);
        ASSERT_TRUE(meta.has_value()) << "meta.json is not a valid record: "
                                      << testing::read_file(folder / "meta.json");
        status = status_in(folder);
        EXPECT_TRUE(status == "done" || status == "interrupted" || status == "failed") << "status " << status;
        EXPECT_TRUE(fs::is_regular_file(folder / meta->tracks.mic)) << "meta.json names a missing mic track";
        EXPECT_TRUE(fs::is_regular_file(folder / meta->tracks.system)) << "meta.json names a missing system track";
        if (meta->tracks.mixed) {
          EXPECT_TRUE(fs::is_regular_file(folder / *meta->tracks.mixed));
        }
        if (fs::exists(folder / "mic.wav") && meta->sample_rate != 0) {
          const auto samples = (fs::file_size(folder / "mic.wav") - 44) / 2;
          EXPECT_LE(meta->duration_sec, samples / meta->sample_rate + 1) << "duration beyond the audio on disk";
        }
      }
      for (const auto& file : fs::directory_iterator(folder)) {
        const fs::path p = file.path();
        if (p.filename() == "mic.wav") {
          check_track(p, status, kMicFreq, kMicAmplitude);
        } else if (p.filename() == "system.wav") {
          check_track(p, status, kSystemFreq, kSystemAmplitude);
        } else if (p.extension() == ".wav") {
          // The mixdown's temporary file, left by a kill while the combined file was made.
          const TrackRead read = read_track(p);
          EXPECT_TRUE(read.error.empty()) << p << ": " << read.error;
        }
      }
      if (!HasFailure() && status != "") checked_[folder.string()] = sig;
    }
    EXPECT_EQ(listed, with_meta) << "the catalogue must list exactly the folders with a record";
    // The link to the latest recording, once there is one, leads to a finished recording.
    const fs::path latest = core.recordings() / "latest";
    if (fs::is_symlink(latest)) {
      EXPECT_EQ(status_in(latest), "done") << "latest -> " << fs::read_symlink(latest);
    }
  }

  // After a restart: the core answers (so its start-up repair has run) and lists its recordings.
  std::set<std::string> restart_and_list() {
    core.start();
    auto c = core.connect();
    EXPECT_TRUE(c.has_value()) << "the restarted core never listened";
    if (!c) return {};
    const json status = c->request({{"cmd", "status"}});
    EXPECT_EQ(status["data"]["status"], "idle") << status;
    const json list = c->request({{"cmd", "list"}, {"limit", 1000}});
    EXPECT_EQ(list["ok"], true) << list;
    std::set<std::string> folders;
    for (const auto& r : list["data"]) {
      folders.insert(r["folder"].get<std::string>());
      EXPECT_NE(r["status"], "recording") << r;
    }
    return folders;
  }
};

TEST_F(CrashConsistency, KillAtRandomMomentsThenRestart) {
  const std::uint64_t s = seed();
  std::cout << "crash consistency seed " << s << " (TESK_CRASH_SEED=" << s << " repeats the plan)" << std::endl;
  RecordProperty("seed", std::to_string(s));
  std::mt19937_64 rng(s);
  const auto between = [&](int lo_ms, int hi_ms) {
    return milliseconds(std::uniform_int_distribution<int>(lo_ms, hi_ms)(rng));
  };
  const std::vector<Moment> rounds = plan(rng);

  core.start();
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const Moment moment = rounds[round];
    SCOPED_TRACE("round " + std::to_string(round + 1) + ", kill while " + name_of(moment) + ", seed " +
                 std::to_string(s));
    auto c = core.connect();
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->request({{"cmd", "set_mixed_file"}, {"enabled", moment == Moment::mixing}})["ok"], true);
    // A start on the simulated hardware takes a few milliseconds; a sluggish audio service
    // (the tap takes 400 ms to appear) stretches it so that kills land inside it.
    json hardware = standard_hardware();
    if (moment == Moment::starting) hardware["tap"]["create_delay_ms"] = 400;
    core.use_hardware(hardware);
    ASSERT_TRUE(c->send_raw("{\"cmd\":\"start\"}\n"));

    milliseconds delay{0};
    fs::path folder;
    if (moment == Moment::starting) {
      // Mostly inside the start; now and then just after it.
      delay = between(0, 550);
      std::this_thread::sleep_for(delay);
    } else {
      const auto line = c->read_line();
      ASSERT_TRUE(line.has_value()) << "no answer to start";
      const json started = json::parse(*line);
      ASSERT_EQ(started["ok"], true) << started;
      folder = started["data"]["folder"].get<std::string>();
      const auto t0 = Clock::now();
      switch (moment) {
        case Moment::recording:
          delay = between(100, 4500);
          std::this_thread::sleep_for(delay);
          break;
        case Moment::before_checkpoint:
          // The recording's clock started just before the answer, so this is within 250 ms
          // before its first checkpoint.
          delay = milliseconds(5000) - between(0, 250);
          std::this_thread::sleep_until(t0 + delay);
          break;
        case Moment::after_checkpoint:
          ASSERT_TRUE(
              testing::wait_until([&] { return described_bytes(folder / "mic.wav").value_or(0) > 0; }, seconds(20)))
              << "the first checkpoint never reached mic.wav";
          delay = between(0, 150);
          std::this_thread::sleep_for(delay);
          break;
        case Moment::stopping:
          std::this_thread::sleep_for(between(300, 2500));
          ASSERT_TRUE(c->send_raw("{\"cmd\":\"stop\"}\n"));
          delay = between(0, 20);
          std::this_thread::sleep_for(delay);
          break;
        case Moment::mixing:
          std::this_thread::sleep_for(between(3000, 5000));
          ASSERT_TRUE(c->send_raw("{\"cmd\":\"stop\"}\n"));
          // The mixdown's temporary mixed.wav exists from its start until the converter is done.
          EXPECT_TRUE(testing::wait_until(
              [&] { return fs::exists(folder / "mixed.wav") || fs::exists(folder / "mixed.m4a"); }, seconds(30)));
          delay = between(0, 80);
          std::this_thread::sleep_for(delay);
          break;
        case Moment::starting: break;
      }
    }
    core.kill();
    if (moment == Moment::starting) {
      // Whether the start had finished: its answer was written before the kill, or never.
      if (const auto line = c->read_line()) {
        const json started = json::parse(*line, nullptr, false);
        if (started.is_object() && started.value("ok", false)) folder = started["data"]["folder"].get<std::string>();
      }
    }
    std::cout << "round " << round + 1 << ": killed while " << name_of(moment) << " after " << delay.count() << " ms; "
              << (folder.empty() ? std::string("not started yet") : status_in(folder))
              << (!folder.empty() && fs::exists(folder / "mixed.wav") ? ", mixed.wav present" : "") << std::endl;
    reap_orphans();

    const std::set<std::string> listed = restart_and_list();
    check_folders(listed);
    if (HasFatalFailure()) return;
  }

  // What the kills left, for the record: folders by status, and files no record mentions.
  std::map<std::string, int> by_status;
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(core.recordings())) {
    if (entry.path().filename() == "latest") continue;
    ++by_status[status_in(entry.path())];
    for (const char* name : {"mixed.wav", "mixed.m4a.part", "meta.tmp"})
      leftovers += fs::exists(entry.path() / name) ? 1 : 0;
  }
  std::cout << "folders after " << rounds.size() << " kills:";
  for (const auto& [status, n] : by_status) std::cout << " " << n << " " << status << ";";
  std::cout << " " << leftovers << " leftover temporary files" << std::endl;

  // A clean end: the last core quits when asked.
  auto c = core.connect();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->request({{"cmd", "quit"}})["ok"], true);
  EXPECT_EQ(core.wait_exit(seconds(20)), std::optional<int>(0));
}

}  // namespace
}  // namespace tesk::reliability
