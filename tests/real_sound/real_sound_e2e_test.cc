// Real sound end to end: tesk-cli driving tesk-core on the PulseAudio backend against a private
// PulseAudio server (scripts/pulse-server.sh) with a null sink "speakers" and a pipe source "mic".
// Each test starts its own server in a temporary directory; the sounds are generated here and
// played with tesk-pace-feed (into the pipe source) and paplay (into a sink). Without pulseaudio
// the tests are skipped with the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/core_process.h"
#include "testing/machine_load.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/wav_file.h"

namespace tesk::real_sound {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CoreProcess;
using testing::Ran;
using testing::run_program;

constexpr int kRate = 48'000;  // the server's rate, the pipe sources' and the raw files'
// Each poll of the core or the server runs a program: no need to start one every millisecond.
constexpr milliseconds kPollInterval(50);
// Seconds of the sounds that play throughout a test: longer than any test takes even on a slow
// machine (the player is stopped at the end of the test).
constexpr double kLongSound = 40;
// The recorder's error when the microphone's stream ends under it (src/recorder/run.cc): the
// recording is marked failed with it and the core reports it as its last error.
constexpr std::string_view kMicStreamStopped = "microphone stream stopped";
// The disk-load case: seconds recorded under the load; the writers that flush files at once and
// the size of each file (as tesk_reliability_disk_load: one stalls a slow disk for seconds, a
// fast one needs several at once); and the speakers' player's buffer.
constexpr std::uint64_t kDiskLoadSeconds = 15;
constexpr int kDiskLoadWriters = 4;
constexpr std::uint64_t kDiskLoadRound = 512 * testing::DiskFlushLoad::kMiB;
constexpr milliseconds kDiskLoadPlayerLatency(200);

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `program` in the background, its output appended to `log`; killed if the test dies.
CoreProcess spawn(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment, const fs::path& log) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  const auto argv = c_strings(argv_strings);
  const auto envp = c_strings(environment);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Gone with the test even when it crashes before its TearDown.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return CoreProcess(pid);
}

// ---- sounds ----

std::vector<std::int16_t> tone(double hz, double secs, double amplitude) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(secs * kRate));
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::int16_t>(
        std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate)));
  }
  return s;
}

// Quiet random noise, ±`lsb`: enough for the microphone not to be digital silence.
std::vector<std::int16_t> noise(double secs, int lsb, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> d(-lsb, lsb);
  std::vector<std::int16_t> s(static_cast<std::size_t>(secs * kRate));
  for (auto& v : s) v = static_cast<std::int16_t>(d(random));
  return s;
}

void write_raw(const fs::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// ---- analysis ----

// Goertzel power of `hz` over samples [from, to), per sample.
double tone_power(const testing::WavFile& wav, std::size_t from, std::size_t to, double hz) {
  to = std::min(to, wav.samples.size());
  if (to <= from || wav.sample_rate == 0) return 0;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / wav.sample_rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = wav.samples[i] / 32768.0 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(to - from);
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

// tone_power averaged over 100 ms windows of [from, to): a tone whose phase jumps or whose
// frequency is a little off still counts in full.
double mean_tone_power(const testing::WavFile& wav, std::size_t from, std::size_t to, double hz) {
  const std::size_t window = wav.sample_rate / 10;
  double sum = 0;
  int windows = 0;
  for (; window > 0 && from + window <= std::min(to, wav.samples.size()); from += window, ++windows) {
    sum += tone_power(wav, from, from + window, hz);
  }
  return windows == 0 ? 0 : sum / windows;
}

double rms(const testing::WavFile& wav, std::size_t from, std::size_t to) {
  to = std::min(to, wav.samples.size());
  if (to <= from) return 0;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += (wav.samples[i] / 32768.0) * (wav.samples[i] / 32768.0);
  return std::sqrt(sum / static_cast<double>(to - from));
}

// 100 ms windows in which `hz` is loud (RMS above `level`) and at least 20 times stronger than
// `other`.
int windows_dominated_by(const testing::WavFile& wav, double hz, double other, double level) {
  const std::size_t window = wav.sample_rate / 10;
  int count = 0;
  for (std::size_t from = 0; window > 0 && from + window <= wav.samples.size(); from += window) {
    if (rms(wav, from, from + window) < level) continue;
    if (tone_power(wav, from, from + window, hz) > 20 * tone_power(wav, from, from + window, other)) ++count;
  }
  return count;
}

// The first sample of each click: above `threshold`, at least `gap` samples after the last.
std::vector<std::size_t> onsets(const testing::WavFile& wav, int threshold, std::size_t gap) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < wav.samples.size(); ++i) {
    if (std::abs(static_cast<int>(wav.samples[i])) < threshold) continue;
    if (!found.empty() && i < found.back() + gap) continue;
    found.push_back(i);
  }
  return found;
}

int peak(const testing::WavFile& wav) {
  int p = 0;
  for (const auto s : wav.samples) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

// The header describes exactly the samples the file holds.
void expect_valid_wav(const fs::path& path) {
  ASSERT_TRUE(fs::exists(path)) << path;
  const testing::WavFile wav = testing::read_wav(path);
  EXPECT_EQ(wav.data_size, wav.samples.size() * 2) << path;
  EXPECT_EQ(wav.riff_size, wav.data_size + 36) << path;
  EXPECT_EQ(fs::file_size(path), 44 + std::uintmax_t{wav.data_size}) << path;
  EXPECT_GT(wav.sample_rate, 0U) << path;
}

class RealSoundTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path server_dir = tmp.path() / "pulse";
  fs::path home = tmp.path() / "home";
  fs::path data = home / "tesk";
  std::string pulse_server;
  std::string pulse_cookie;
  pid_t server_pid = -1;
  CoreProcess core;
  std::deque<CoreProcess> helpers;  // feeders and players, killed at the end

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    testing::write_file(data / "consent-notice.json", R"({"version":1,"accepted_at":"2026-12-01T10:00:00Z"})");
    fs::permissions(data / "consent-notice.json", fs::perms::owner_read | fs::perms::owner_write);

    for (const char* tool : {"/usr/bin/pactl", "/usr/bin/paplay"}) {
      if (::access(tool, X_OK) != 0)
        GTEST_SKIP() << "real-sound tests skipped: " << tool << " is not installed (pulseaudio-utils)";
    }
    const Ran started = start_server();
    if (started.status == 3)
      GTEST_SKIP() << "real-sound tests skipped: pulseaudio is not installed (" << started.err << ")";
    if (started.status != 0) {
      GTEST_SKIP() << "real-sound tests skipped: the private PulseAudio server did not start (exit " << started.status
                   << "):\n"
                   << started.err;
    }
  }

  void TearDown() override {
    if (core.running() && !core.stop(seconds(10))) core.kill();
    helpers.clear();
    stop_server();
    testing::kill_descendants();
  }

  // scripts/pulse-server.sh start: parses the environment it prints; remembers the server's pid.
  Ran start_server() {
    const Ran r = run_program("/bin/bash", {TESK_SOURCE_DIR "/scripts/pulse-server.sh", "start", server_dir.string()},
                              {"PATH=/usr/local/bin:/usr/bin:/bin"}, seconds(30));
    if (r.status != 0) return r;
    std::istringstream words(r.out);
    std::string word;
    while (words >> word) {
      if (word.starts_with("PULSE_SERVER=")) pulse_server = word.substr(word.find('=') + 1);
      if (word.starts_with("PULSE_COOKIE=")) pulse_cookie = word.substr(word.find('=') + 1);
    }
    EXPECT_FALSE(pulse_server.empty()) << r.out;
    server_pid = std::stoi(testing::read_file(server_dir / "server.pid"));
    return r;
  }

  // The server came back to us as subreaper when the script exited, so we reap it here (the
  // script's own stop would wait on a zombie it cannot reap).
  void stop_server() {
    if (server_pid <= 0) return;
    ::kill(server_pid, SIGTERM);
    CoreProcess server(server_pid);  // reaps; SIGKILL if it outlives the wait
    server.wait_exit(seconds(5));
    server_pid = -1;
    fs::remove(server_dir / "server.pid");
  }

  void kill_server() {
    ASSERT_GT(server_pid, 0);
    ::kill(server_pid, SIGKILL);
    CoreProcess server(server_pid);
    EXPECT_TRUE(server.wait_exit(seconds(5)).has_value());
    server_pid = -1;
  }

  // How a program finds the private server.
  std::vector<std::string> pulse_env() const {
    return {"PULSE_SERVER=" + pulse_server, "PULSE_COOKIE=" + pulse_cookie};
  }

  std::vector<std::string> env() const {
    std::vector<std::string> all{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TESK_AUDIO=pulse"};
    for (auto& e : pulse_env()) all.push_back(std::move(e));
    return all;
  }

  Ran cli(const std::vector<std::string>& args) const { return run_program(TESK_CLI_PATH, args, env(), seconds(30)); }

  Ran pactl(const std::vector<std::string>& args) const {
    Ran r = run_program("/usr/bin/pactl", args, env(), seconds(10));
    EXPECT_EQ(r.status, 0) << "pactl " << ::testing::PrintToString(args) << ": " << r.err;
    return r;
  }

  // A pipe source named `name` fed through DIR/`name`.fifo; its module index.
  std::string load_pipe_source(const std::string& name, const std::string& description) {
    const Ran r = pactl({"load-module", "module-pipe-source", "source_name=" + name,
                         "file=" + (server_dir / (name + ".fifo")).string(), "format=s16le", "rate=48000", "channels=1",
                         "source_properties=\"device.bus=usb device.description='" + description + "'\""});
    return r.out.substr(0, r.out.find('\n'));
  }

  void feed(const std::string& fifo_name, const std::vector<std::string>& what) {
    std::vector<std::string> args{(server_dir / fifo_name).string()};
    args.insert(args.end(), what.begin(), what.end());
    helpers.push_back(spawn(TESK_PACE_FEED_PATH, args, env(), tmp.path() / "feed.log"));
  }

  // Plays `samples` into `device` (the default sink when empty) with `latency` of buffer: 20 ms,
  // as a call or media application asks for, unless the test needs a player that rides out a
  // busy machine. (paplay's default of 2 s makes the null sink render in large blocks, and a
  // monitor opened meanwhile gets its first sound about a second late: a property of the test
  // server, not of tesk.)
  // The player logs to player_log(name); verbose, it also logs each underrun of its stream.
  CoreProcess& play(const std::vector<std::int16_t>& samples, const std::string& name, const std::string& device = "",
                    milliseconds latency = milliseconds(20), bool verbose = false) {
    const fs::path file = tmp.path() / (name + ".raw");
    write_raw(file, samples);
    std::vector<std::string> args{"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                  "--latency-msec=" + std::to_string(latency.count())};
    if (!device.empty()) args.push_back("--device=" + device);
    if (verbose) args.push_back("--verbose");
    args.push_back(file.string());
    helpers.push_back(spawn("/usr/bin/paplay", args, env(), player_log(name)));
    // An idle null sink renders silence up to 2 s ahead, and the player's sound reaches the
    // sink's monitor only once that has played out: wait until the sink runs at the player's pace.
    const std::string sink = device.empty() ? "speakers" : device;
    const std::int64_t ahead_usec = 100'000 + std::chrono::microseconds(latency).count();
    EXPECT_TRUE(testing::wait_until([&] { return sink_latency_usec(sink) < ahead_usec; }, seconds(10), kPollInterval))
        << sink << " still runs " << sink_latency_usec(sink) << " us ahead";
    return helpers.back();
  }

  fs::path player_log(const std::string& name) const { return tmp.path() / (name + ".paplay.log"); }

  // Whether the verbose player `name` ran dry: the speakers then played a hole of their own.
  bool player_underran(const std::string& name) const {
    std::ifstream in(player_log(name));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return log.find("Stream underrun") != std::string::npos;
  }

  // The latency `pactl list sinks` reports for `sink` (how far ahead it has rendered), in
  // microseconds; a large value when it cannot be read.
  std::int64_t sink_latency_usec(const std::string& sink) const {
    const Ran r = pactl({"list", "sinks"});
    std::istringstream lines(r.out);
    std::string line;
    bool in_sink = false;
    while (std::getline(lines, line)) {
      const auto text = line.find_first_not_of(" \t");
      if (text == std::string::npos) continue;
      const std::string_view trimmed = std::string_view(line).substr(text);
      if (trimmed.starts_with("Name: ")) in_sink = trimmed.substr(6) == sink;
      if (in_sink && trimmed.starts_with("Latency: ")) return std::atoll(std::string(trimmed.substr(9)).c_str());
    }
    return std::numeric_limits<std::int64_t>::max();
  }

  // The core as our child with the real-sound environment, once tesk-cli sees it running.
  void start_core() {
    const testing::CoreCommand command(TESK_CORE_PATH, home, testing::CoreAudio::pulse(), pulse_env(),
                                       {.log = tmp.path() / "core.log", .dies_with_test = true});
    core = CoreProcess::start(command);
    ASSERT_TRUE(
        testing::wait_until([&] { return status_json().value(json::json_pointer("/data/core_running"), false); },
                            seconds(30), kPollInterval))
        << "tesk-core did not come up";
  }

  json status_json() const {
    const Ran r = cli({"status", "--json"});
    json value = json::parse(r.out, nullptr, false);
    return value.is_object() ? value : json::object();
  }

  // tesk-cli start: the recording's folder, or empty (a failure is recorded) when it did not start.
  fs::path start_recording(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"start"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Ran r = cli(args);
    const std::string prefix = "recording → ";
    if (r.status != 0 || !r.out.starts_with(prefix)) {
      ADD_FAILURE() << "tesk-cli start failed (" << r.status << "): " << r.out << r.err;
      return {};
    }
    return fs::path(r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1));
  }

  // Until the core has recorded `secs` whole seconds, for at most `limit`.
  bool wait_recorded(std::uint64_t secs, seconds limit = seconds(20)) {
    return testing::wait_until(
        [&] { return status_json().value(json::json_pointer("/data/elapsed_sec"), std::uint64_t{0}) >= secs; }, limit,
        kPollInterval);
  }

  void stop_recording() {
    const Ran r = cli({"stop"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  static json meta(const fs::path& folder) {
    std::ifstream in(folder / "meta.json");
    json value = json::parse(in, nullptr, false);
    return value.is_object() ? value : json::object();
  }

  bool wait_meta_status(const fs::path& folder, const std::string& status, seconds limit = seconds(15)) {
    return testing::wait_until([&] { return meta(folder).value("status", "") == status; }, limit, kPollInterval);
  }

  // The core we started is still running, answers a status request, and is idle after the
  // recording failed with `error` (what the recorder reports when the microphone stream ends).
  void expect_core_idle_after(std::string_view error) {
    EXPECT_FALSE(core.wait_exit(milliseconds(0)).has_value()) << "tesk-core exited";
    json status;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          status = status_json();
          return status.value(json::json_pointer("/data/status"), "") == "idle";
        },
        seconds(10), kPollInterval))
        << status.dump();
    EXPECT_EQ(status.value(json::json_pointer("/data/core_running"), false), true) << status.dump();
    EXPECT_EQ(status.value(json::json_pointer("/data/last_error"), ""), std::string(error)) << status.dump();
  }

  // The 1 kHz tone fed to the microphone and the 440 Hz one played into the speakers, from before
  // the start to after the stop: every 100 ms of both tracks holds its tone whole, at full level
  // (no stretch of silence at the start or in the middle) and pure (no samples dropped or zeros
  // inserted, which break the sine's phase). 0.3 s are allowed at either end for the start and
  // the stop.
  // With `with_system` false only the microphone's track is checked.
  void expect_tones_whole(const fs::path& folder, bool with_system = true) {
    for (const auto& [track, hz] : {std::pair{"mic.wav", 1000.0}, std::pair{"system.wav", 440.0}}) {
      if (!with_system && std::string_view(track) == "system.wav") continue;
      const testing::WavFile wav = testing::read_wav(folder / track);
      const std::size_t window = wav.sample_rate / 10;  // a whole number of periods of both tones
      ASSERT_GT(window, 0U);
      const std::size_t margin = wav.sample_rate * 3 / 10;
      std::ostringstream windows;
      int quiet = 0;
      int broken = 0;
      for (std::size_t from = margin; from + window + margin <= wav.samples.size(); from += window) {
        const double level = rms(wav, from, from + window);
        // The share of the window's energy at the tone's frequency: 1 for a whole sine.
        const double purity = level > 0 ? 2 * tone_power(wav, from, from + window, hz) / (level * level) : 0;
        windows << static_cast<int>(1000 * level) << '/' << static_cast<int>(100 * purity) << "% ";
        if (level < 0.18) {  // a 0.3 sine has an RMS of 0.212
          ++quiet;
        } else if (purity < 0.5) {
          // A window whose tone changes phase: audio dropped or zeros inserted. The timeline
          // corrects its anchor by a few samples now and then (a tenth of a millisecond, far
          // inside the tracks' alignment), which turns a 1 kHz tone by tens of degrees and keeps
          // about 90% of it; a hole or jump of a quarter millisecond or more leaves far less.
          ++broken;
        }
      }
      std::cout << track << " per 100 ms, RMS x1000 / share of the tone: " << windows.str() << "\n";
      EXPECT_EQ(quiet, 0) << track << ": windows below the tone's level: " << windows.str();
      EXPECT_EQ(broken, 0) << track << ": windows where the tone is broken: " << windows.str();
    }
  }

  bool player_finishes(CoreProcess& player, seconds limit = seconds(20)) {
    const auto status = player.wait_exit(limit);
    return status.has_value() && *status == 0;
  }

  // The index of the source named `name` in the server's list, or "".
  std::string source_index(const std::string& name) {
    const Ran r = pactl({"list", "short", "sources"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, source;
      fields >> index >> source;
      if (source == name) return index;
    }
    return "";
  }

  // Whether a record stream of ours reads from the source with index `index`.
  bool recorded_from(const std::string& index) {
    const Ran r = pactl({"list", "short", "source-outputs"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string output, source;
      fields >> output >> source;
      if (source == index) return true;
    }
    return false;
  }
};

// 1 kHz into the microphone, 440 Hz into the speakers: each comes out in its own track.
TEST_F(RealSoundTest, TonesLandInTheirTracks) {
  feed("mic.fifo", {"tone", "1000", "0.3"});
  CoreProcess& speakers = play(tone(440, kLongSound, 0.3), "tone440");
  start_core();
  const fs::path folder = start_recording();
  ASSERT_FALSE(folder.empty());
  // Let the sound play for three seconds.
  ASSERT_TRUE(wait_recorded(3));
  EXPECT_TRUE(speakers.running());
  stop_recording();
  ASSERT_TRUE(wait_meta_status(folder, "done"));

  const json m = meta(folder);
  // meta.json leaves "dropped" out when nothing was dropped.
  EXPECT_EQ(m.value(json::json_pointer("/dropped/mic_ms"), 0), 0) << m.dump();
  EXPECT_EQ(m.value(json::json_pointer("/dropped/system_ms"), 0), 0) << m.dump();
  EXPECT_EQ(m.value(json::json_pointer("/devices/mic"), ""), "USB Microphone") << m.dump();

  const testing::WavFile mic = testing::read_wav(folder / "mic.wav");
  const testing::WavFile system = testing::read_wav(folder / "system.wav");
  ASSERT_GT(mic.samples.size(), std::size_t{mic.sample_rate}) << "less than a second of microphone";
  ASSERT_GT(system.samples.size(), std::size_t{system.sample_rate}) << "less than a second of system audio";
  const auto middle = [](const testing::WavFile& w) {
    return std::pair{w.samples.size() / 4, w.samples.size() * 3 / 4};
  };
  const auto [mic_from, mic_to] = middle(mic);
  const double mic_1k = mean_tone_power(mic, mic_from, mic_to, 1000);
  const double mic_440 = mean_tone_power(mic, mic_from, mic_to, 440);
  const auto [sys_from, sys_to] = middle(system);
  const double sys_1k = mean_tone_power(system, sys_from, sys_to, 1000);
  const double sys_440 = mean_tone_power(system, sys_from, sys_to, 440);
  std::cout << "mic.wav: 1 kHz " << mic_1k << ", 440 Hz " << mic_440 << "; system.wav: 1 kHz " << sys_1k << ", 440 Hz "
            << sys_440 << "; peaks " << peak(mic) << ", " << peak(system) << "\n";
  EXPECT_GT(mic_1k, 100 * mic_440);
  EXPECT_GT(sys_440, 100 * sys_1k);
  // Both tracks carry sound (a 0.3 sine has an RMS of 0.21); whether it is whole, without
  // holes or jumps, is TonesHaveNoHoles' question.
  EXPECT_GT(rms(mic, mic_from, mic_to), 0.1);
  EXPECT_GT(rms(system, sys_from, sys_to), 0.1);
}

// Both tones play from before the start to after the stop: no holes in either track.
TEST_F(RealSoundTest, TonesHaveNoHoles) {
  feed("mic.fifo", {"tone", "1000", "0.3"});
  CoreProcess& speakers = play(tone(440, kLongSound, 0.3), "tone440");
  start_core();
  const fs::path folder = start_recording();
  ASSERT_FALSE(folder.empty());
  // Let the sound play for three seconds.
  ASSERT_TRUE(wait_recorded(3));
  EXPECT_TRUE(speakers.running());
  stop_recording();
  ASSERT_TRUE(wait_meta_status(folder, "done"));
  expect_tones_whole(folder);
}

// The same while other programs write large files and flush each (`dd conv=fsync` in a loop) and
// four busy loops compete for the CPUs: a disk that stalls for a second or more on every flush
// costs the recording no audio. The load runs from just after the start until the recording is
// saved.
TEST_F(RealSoundTest, TonesHaveNoHolesUnderDiskLoad) {
  feed("mic.fifo", {"tone", "1000", "0.3"});
  // A player with 200 ms of buffer: with 20 ms, the busy loops starve paplay itself and the
  // speakers play holes, which any recorder of their monitor (parecord too) hears. (More buffer
  // delays the monitor's first sound instead.) On a shared CI machine even 200 ms can run dry
  // now and then; the player then says so (verbose), and only then is the system track's check
  // left out.
  CoreProcess& speakers = play(tone(440, kLongSound, 0.3), "tone440", "", kDiskLoadPlayerLatency, true);
  start_core();
  const fs::path folder = start_recording();
  ASSERT_FALSE(folder.empty());
  // The load comes once the call is under way: during the first quarter second the backend's
  // capture clock still settles on the server's own position, and a busy CPU delays the first
  // buffers it starts from (a start-up timing question, apart from what the disk costs).
  ASSERT_TRUE(wait_recorded(1));
  testing::DiskFlushLoad disk(tmp.path() / "disk-load.bin", kDiskLoadRound, kDiskLoadWriters);
  testing::BusyLoops busy(4);
  ASSERT_GT(disk.round_bytes(), 0U) << "no room on the disk for the load";
  ASSERT_TRUE(wait_recorded(1 + kDiskLoadSeconds, seconds(60)));
  EXPECT_TRUE(speakers.running());
  stop_recording();
  ASSERT_TRUE(wait_meta_status(folder, "done", seconds(60)));
  busy.stop();
  disk.stop();

  const json m = meta(folder);
  std::cout << "under " << kDiskLoadWriters << " writers' " << disk.round_bytes() / testing::DiskFlushLoad::kMiB
            << " MiB flush rounds (" << disk.rounds_flushed() << " flushed, "
            << disk.bytes_written() / testing::DiskFlushLoad::kMiB << " MiB written) and 4 busy loops: dropped mic "
            << m.value(json::json_pointer("/dropped/mic_ms"), 0) << " ms, system "
            << m.value(json::json_pointer("/dropped/system_ms"), 0) << " ms\n";
  // meta.json leaves "dropped" out when nothing was dropped.
  EXPECT_EQ(m.value(json::json_pointer("/dropped/mic_ms"), 0), 0) << m.dump();
  EXPECT_EQ(m.value(json::json_pointer("/dropped/system_ms"), 0), 0) << m.dump();
  const bool speakers_whole = !player_underran("tone440");
  if (!speakers_whole) std::cout << "the player ran dry under the load: system.wav's tone is not checked\n";
  expect_tones_whole(folder, speakers_whole);
}

// The microphone hears the speakers: each click is at the same place in both tracks (2 ms).
TEST_F(RealSoundTest, ClicksAlignAcrossTracks) {
  pactl({"load-module", "module-remap-source", "master=speakers.monitor", "source_name=loopmic",
         "source_properties=\"device.bus=usb device.class=sound device.description='Loop Microphone'\""});
  // Quiet noise throughout, so the loop microphone is never digital silence.
  play(noise(kLongSound, 20, 1), "noise");
  constexpr int kClicks = 7;
  constexpr double kSpacing = 1.1;
  std::vector<std::int16_t> clicks(static_cast<std::size_t>((0.5 + kClicks * kSpacing) * kRate), 0);
  for (int c = 0; c < kClicks; ++c) {
    const auto at = static_cast<std::size_t>((0.5 + c * kSpacing) * kRate);
    for (std::size_t i = 0; i < kRate / 1000; ++i) clicks[at + i] = 20000;
  }
  start_core();
  const fs::path folder = start_recording({"--mic", "Loop Microphone"});
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(wait_recorded(1));
  ASSERT_TRUE(player_finishes(play(clicks, "clicks")));
  stop_recording();
  ASSERT_TRUE(wait_meta_status(folder, "done"));

  const testing::WavFile mic = testing::read_wav(folder / "mic.wav");
  const testing::WavFile system = testing::read_wav(folder / "system.wav");
  ASSERT_EQ(mic.sample_rate, system.sample_rate);
  const std::size_t gap = mic.sample_rate / 2;
  const auto mic_clicks = onsets(mic, peak(mic) / 4, gap);
  const auto system_clicks = onsets(system, peak(system) / 4, gap);
  std::cout << "peaks: mic " << peak(mic) << ", system " << peak(system) << "\n";
  ASSERT_EQ(mic_clicks.size(), std::size_t{kClicks});
  ASSERT_EQ(system_clicks.size(), std::size_t{kClicks});
  std::ostringstream offsets;
  for (int c = 0; c < kClicks; ++c) {
    const double offset_ms =
        (static_cast<double>(mic_clicks[c]) - static_cast<double>(system_clicks[c])) * 1000.0 / mic.sample_rate;
    offsets << (c ? " " : "") << offset_ms;
    EXPECT_LE(std::abs(offset_ms), 2.0) << "click " << c << " at " << system_clicks[c] << " in system.wav, "
                                        << mic_clicks[c] << " in mic.wav";
  }
  std::cout << "click offsets mic - system (ms): " << offsets.str() << "\n";
  RecordProperty("click_offsets_ms", offsets.str());
}

// The default output changes during a recording: what plays on the new one is recorded.
TEST_F(RealSoundTest, FollowsTheDefaultOutput) {
  pactl({"load-module", "module-null-sink", "sink_name=speakers2", "rate=48000", "channels=2",
         "sink_properties=\"device.description='Other Speakers'\""});
  feed("mic.fifo", {"tone", "1000", "0.3"});
  start_core();
  const fs::path folder = start_recording();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(wait_recorded(1));
  pactl({"set-default-sink", "speakers2"});
  const std::string monitor = source_index("speakers2.monitor");
  ASSERT_FALSE(monitor.empty());
  ASSERT_TRUE(testing::wait_until([&] { return recorded_from(monitor); }, seconds(10), kPollInterval))
      << "the system-audio stream did not move to speakers2.monitor";
  // 440 Hz on the new default, 660 Hz on the old one, which is no longer recorded.
  CoreProcess& old_output = play(tone(660, 2, 0.3), "tone660", "speakers");
  ASSERT_TRUE(player_finishes(play(tone(440, 2, 0.3), "tone440", "speakers2")));
  EXPECT_TRUE(player_finishes(old_output));
  stop_recording();
  ASSERT_TRUE(wait_meta_status(folder, "done"));

  const testing::WavFile system = testing::read_wav(folder / "system.wav");
  const int with_440 = windows_dominated_by(system, 440, 660, 0.05);
  const int with_660 = windows_dominated_by(system, 660, 440, 0.05);
  std::cout << "system.wav: " << with_440 << " windows of 440 Hz, " << with_660 << " of 660 Hz\n";
  EXPECT_GE(with_440, 15);  // of the 20 the tone lasts
  EXPECT_EQ(with_660, 0);
}

// A second USB microphone becomes the default input: the automatic choice switches to it.
TEST_F(RealSoundTest, SwitchesToTheNewDefaultMicrophone) {
  load_pipe_source("mic2", "USB Headset");
  feed("mic.fifo", {"tone", "1000", "0.3"});
  feed("mic2.fifo", {"tone", "500", "0.3"});
  start_core();
  const fs::path folder = start_recording();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(wait_recorded(1));
  EXPECT_EQ(meta(folder).value(json::json_pointer("/devices/mic"), ""), "USB Microphone");
  pactl({"set-default-source", "mic2"});
  const auto switched = [&] {
    for (const auto& s : meta(folder).value(json::json_pointer("/devices/switches"), json::array())) {
      if (s.value("device", "") == "USB Headset") return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::wait_until(switched, seconds(10), kPollInterval)) << meta(folder).dump();
  const std::uint64_t at = status_json().value(json::json_pointer("/data/elapsed_sec"), std::uint64_t{0});
  // Let the new microphone record for a second.
  ASSERT_TRUE(wait_recorded(at + 1));
  stop_recording();
  ASSERT_TRUE(wait_meta_status(folder, "done"));
  const json m = meta(folder);
  std::cout << "devices: " << m["devices"].dump() << "\n";
  ASSERT_EQ(m["devices"]["switches"].size(), 1U) << m.dump();
  const testing::WavFile mic = testing::read_wav(folder / "mic.wav");
  EXPECT_GE(windows_dominated_by(mic, 1000, 500, 0.05), 5);
  EXPECT_GE(windows_dominated_by(mic, 500, 1000, 0.05), 5);
}

// The recording microphone disappears: the recording fails with readable tracks, and the core
// records again with another microphone.
TEST_F(RealSoundTest, MicrophoneUnpluggedMidRecording) {
  load_pipe_source("mic2", "USB Headset");
  feed("mic.fifo", {"tone", "1000", "0.3"});
  feed("mic2.fifo", {"tone", "500", "0.3"});
  start_core();
  // Chosen by name, so the automatic choice cannot move to the other microphone first.
  const fs::path folder = start_recording({"--mic", "USB Microphone"});
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(wait_recorded(1));

  std::string module;
  std::istringstream lines(pactl({"list", "short", "modules"}).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("module-pipe-source\tsource_name=mic ") != std::string::npos)
      module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty());
  pactl({"unload-module", module});

  ASSERT_TRUE(wait_meta_status(folder, "failed")) << meta(folder).dump();
  EXPECT_EQ(meta(folder)["warnings"], json::array({"failed: " + std::string(kMicStreamStopped)}));
  std::cout << "meta after the unplug: " << meta(folder).dump() << "\n";
  expect_valid_wav(folder / "mic.wav");
  expect_valid_wav(folder / "system.wav");
  expect_core_idle_after(kMicStreamStopped);

  const fs::path again = start_recording({"--mic", "USB Headset"});
  ASSERT_FALSE(again.empty());
  ASSERT_TRUE(wait_recorded(1));
  stop_recording();
  ASSERT_TRUE(wait_meta_status(again, "done"));
  EXPECT_EQ(meta(again).value(json::json_pointer("/devices/mic"), ""), "USB Headset");
  EXPECT_GE(windows_dominated_by(testing::read_wav(again / "mic.wav"), 500, 1000, 0.05), 5);
}

// The sound server dies: the recording fails with readable tracks; a new server at the same
// address serves the same core again.
TEST_F(RealSoundTest, SoundServerKilledMidRecording) {
  feed("mic.fifo", {"tone", "1000", "0.3"});
  start_core();
  const fs::path folder = start_recording();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(wait_recorded(1));

  kill_server();
  ASSERT_TRUE(wait_meta_status(folder, "failed")) << meta(folder).dump();
  EXPECT_EQ(meta(folder)["warnings"], json::array({"failed: " + std::string(kMicStreamStopped)}));
  std::cout << "meta after the server died: " << meta(folder).dump() << "\n";
  expect_valid_wav(folder / "mic.wav");
  expect_valid_wav(folder / "system.wav");
  expect_core_idle_after(kMicStreamStopped);

  // With no server a start fails at once, with the reason.
  const auto before = std::chrono::steady_clock::now();
  const Ran refused = cli({"start"});
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before);
  std::cout << "start without a server (" << took.count() << " ms): exit " << refused.status << ", " << refused.out
            << refused.err;
  EXPECT_NE(refused.status, 0);
  EXPECT_LT(took, seconds(10));
  const Ran no_devices = cli({"devices"});
  std::cout << "devices without a server: exit " << no_devices.status << ", \"" << no_devices.out << no_devices.err
            << "\"\n";

  helpers.clear();  // the feeder of the dead server's FIFO
  const Ran restarted = start_server();
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  feed("mic.fifo", {"tone", "1000", "0.3"});
  Ran devices;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        devices = cli({"devices"});
        return devices.out.find("USB Microphone") != std::string::npos;
      },
      seconds(15), kPollInterval))
      << "tesk-cli devices after the restart: " << devices.out << devices.err;

  // Both captures work on the new server: the microphone and the output's monitor.
  CoreProcess& speakers = play(tone(440, kLongSound, 0.3), "tone440");
  const fs::path again = start_recording();
  ASSERT_FALSE(again.empty());
  // Three seconds: the system track starts late today (see TonesHaveNoHoles).
  ASSERT_TRUE(wait_recorded(3));
  EXPECT_TRUE(speakers.running());
  stop_recording();
  ASSERT_TRUE(wait_meta_status(again, "done"));
  EXPECT_GE(windows_dominated_by(testing::read_wav(again / "mic.wav"), 1000, 440, 0.05), 5);
  EXPECT_GE(windows_dominated_by(testing::read_wav(again / "system.wav"), 440, 1000, 0.05), 5);
}

}  // namespace
}  // namespace tesk::real_sound
