// The mixdown's two passes (peak, then write and finalize "mixed.wav"; no AAC conversion)
// against SoX doing the same mix of the same files. Goal: ours at least 3x faster.
//
// Input: a 60-minute 48 kHz "mic.wav" and a 60-minute 44.1 kHz "system.wav" (tones plus noise,
// loud enough that the sum is scaled), written with WavWriter into a temporary directory that
// is removed afterwards. SoX refuses to mix inputs of different rates, so its reference
// resamples the system track in a SoX pipe input (its default, high-quality rate effect) and
// mixes in the same run:
//
//   /usr/bin/sox -m mic.wav "|/usr/bin/sox 'system.wav' -p rate 48000" out.wav
//
// The ratio compares wall-clock times of the best run of each. SoX runs as two processes (the
// pipe input is a second sox), so on a machine with spare cores its wall time is below its CPU
// time; both are printed per run.
//
// Usage: tesk_bench_mix [minutes (default 60)] [runs, best time of each kept (default 3)]

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/child_process.h"
#include "mix/mixdown.h"
#include "platform/host_clock.h"
#include "wav/wav_writer.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tesk-mix-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A tone at `hz` with a little noise, peaking near 0.6, so that the sum of two tracks
// exceeds 0.95 and the write pass scales.
bool write_track(const fs::path& path, std::uint32_t rate, std::uint64_t samples, double hz) {
  auto writer = tesk::wav::WavWriter::create(path, rate);
  if (!writer) {
    std::fprintf(stderr, "create %s: %s\n", path.c_str(), writer.error().chain().c_str());
    return false;
  }
  std::uint32_t noise = 12345;
  const double w = 2.0 * 3.14159265358979 * hz / rate;
  for (std::uint64_t i = 0; i < samples; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float n = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
    const auto v = static_cast<float>(0.55 * std::sin(w * static_cast<double>(i % rate))) + 0.05f * n;
    if (!writer->push_sample(v).ok()) {
      std::fprintf(stderr, "write %s failed\n", path.c_str());
      return false;
    }
  }
  if (tesk::Status s = std::move(*writer).finalize(); !s) {
    std::fprintf(stderr, "finalize %s: %s\n", path.c_str(), s.error().chain().c_str());
    return false;
  }
  return true;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// User plus system time of this process, and of its reaped children.
double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}
double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const long minutes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  const long runs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  if (minutes <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: %s [minutes] [runs]\n", argv[0]);
    return 2;
  }
  ScratchDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "no temporary directory\n");
    return 1;
  }
  const fs::path mic = dir.path() / "mic.wav";
  const fs::path system = dir.path() / "system.wav";
  const fs::path mixed = dir.path() / "mixed.wav";
  const fs::path sox_out = dir.path() / "out.wav";
  const auto seconds = static_cast<std::uint64_t>(minutes) * 60;

  std::printf("writing %ld-minute tracks (48 kHz mic, 44.1 kHz system)...\n", minutes);
  std::fflush(stdout);
  if (!write_track(mic, 48000, seconds * 48000, 440.0) || !write_track(system, 44100, seconds * 44100, 300.0)) {
    return 1;
  }

  double ours = 1e300;
  double sox = 1e300;
  for (long run = 0; run < runs; ++run) {
    const double cpu_before = own_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const tesk::Status s =
        tesk::mix::mix_to_wav(mic, system, mixed, tesk::platform::uptime_now() + std::chrono::hours(24));
    const Seconds took = std::chrono::steady_clock::now() - start;
    const double cpu = own_cpu_seconds() - cpu_before;
    if (!s) {
      std::fprintf(stderr, "mix_to_wav: %s\n", s.error().chain().c_str());
      return 1;
    }
    ours = std::min(ours, took.count());
    std::error_code ec;
    fs::remove(mixed, ec);

    const std::vector<std::string> args = {"-m", mic.string(), "|/usr/bin/sox '" + system.string() + "' -p rate 48000",
                                           sox_out.string()};
    const double sox_cpu_before = children_cpu_seconds();
    const auto sox_start = std::chrono::steady_clock::now();
    auto child = tesk::ChildProcess::spawn("/usr/bin/sox", args);
    if (!child) {
      std::fprintf(stderr, "sox: %s\n", child.error().chain().c_str());
      return 1;
    }
    auto status = child->wait();
    const Seconds sox_took = std::chrono::steady_clock::now() - sox_start;
    const double sox_cpu = children_cpu_seconds() - sox_cpu_before;
    if (!status || !status->success()) {
      std::fprintf(stderr, "sox failed: %s\n", status ? status->describe().c_str() : status.error().chain().c_str());
      return 1;
    }
    sox = std::min(sox, sox_took.count());
    fs::remove(sox_out, ec);
    std::printf("run %ld: ours %.3f s (cpu %.3f s), sox %.3f s (cpu %.3f s, both of its processes)\n", run + 1,
                took.count(), cpu, sox_took.count(), sox_cpu);
  }

  std::printf("mixdown, two passes + finalize (ours): %8.3f s\n", ours);
  std::printf("sox -m with rate 48000:                 %8.3f s\n", sox);
  std::printf("ratio sox/ours: %.2fx (goal: at least 3x) %s\n", sox / ours, sox / ours >= 3.0 ? "MET" : "NOT MET");
  return 0;
}
