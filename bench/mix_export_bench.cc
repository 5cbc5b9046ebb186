// The combined file of a long call: how long the stop waits for it, what it costs, and how
// close it is to the mix, against converting the same mix with ffmpeg's default AAC coder at
// stop (how the combined file used to be made).
//
// The call is simulated: the two sides of a speech call (scripts/speech-call.sh) are written
// into "mic.wav" and "system.wav" with WavWriter as a recording writes them (20 ms pieces, a
// checkpoint every 5 s of audio), `pace` times faster than real time, while a LiveMix with the
// product's options follows them. Then the tracks are finished and LiveMix::finish() is timed:
// that is what `tesk-cli stop` waits for on top of the recording's own end.
//
// Printed: the stop's wall time; the CPU the combined file took in all (the tesk-mix thread
// and the converter, during the call and at stop) per minute of call; and for each file the
// signal-to-noise ratio and the log-spectral distance of its decoded audio against the mix
// (src/mix/mix_quality.h). With --baseline the mix is also converted at stop with ffmpeg's
// default coder and with the fast coder (what a stop does when the follow-up cannot be used),
// each timed.
//
// Usage: tesk_bench_mix_export CALL_DIR [--pace X (default 20)] [--baseline]
//   CALL_DIR holds mic.raw and far.raw (48 kHz mono s16le) of equal length.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mix/live_mix.h"
#include "mix/mix_quality.h"
#include "mix/mixdown.h"
#include "platform/host_clock.h"
#include "wav/wav_writer.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using tesk::mix::ConverterCommand;

// CPU seconds of this process and of its reaped children.
double cpu_seconds() {
  const auto of = [](int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tesk_bench_mix_export: %s\n", what.c_str());
  std::exit(1);
}

struct Timed {
  double wall = 0;
  double cpu = 0;
};

// The whole mixdown at stop with the given coder arguments.
Timed convert_at_stop(const fs::path& folder, bool fast) {
  tesk::mix::MixOptions options;
  options.budget = std::chrono::hours(10);
  options.converter = [fast](const fs::path& wav, const fs::path& m4a) {
    ConverterCommand c = tesk::mix::ffmpeg_command(wav, m4a);
    if (!fast) {
      // The default coder: the arguments without "-aac_coder fast".
      for (auto it = c.args.begin(); it != c.args.end(); ++it) {
        if (*it == "-aac_coder") {
          c.args.erase(it, it + 2);
          break;
        }
      }
    }
    return c;
  };
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto made = tesk::mix::write_mixed(folder, "mic.wav", "system.wav", options);
  if (!made) die("mixdown at stop: " + made.error().chain());
  return {Seconds(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - cpu0};
}

tesk::mix::MixQuality quality(const fs::path& m4a, const std::vector<std::int16_t>& mix, const fs::path& scratch) {
  auto decoded = tesk::mix::decode_audio(m4a, scratch);
  if (!decoded) die(decoded.error().chain());
  return tesk::mix::compare_to_mix(mix, *decoded);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: tesk_bench_mix_export CALL_DIR [--pace X] [--baseline]");
  const fs::path call = argv[1];
  double pace = 20;
  bool baseline = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pace") == 0 && i + 1 < argc) {
      pace = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--baseline") == 0) {
      baseline = true;
    } else {
      die(std::string("unknown argument ") + argv[i]);
    }
  }
  const auto mic_read = tesk::mix::read_raw_samples(call / "mic.raw");
  if (!mic_read) die(mic_read.error().chain());
  const auto far_read = tesk::mix::read_raw_samples(call / "far.raw");
  if (!far_read) die(far_read.error().chain());
  const std::vector<std::int16_t>& mic = *mic_read;
  const std::vector<std::int16_t>& far = *far_read;
  if (mic.empty() || mic.size() != far.size()) die("mic.raw and far.raw must be of equal, non-zero length");
  const double minutes = static_cast<double>(mic.size()) / 48000.0 / 60.0;

  char tmpl[] = "/tmp/tesk-mix-export.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path folder = tmpl;

  auto mic_writer = tesk::wav::WavWriter::create(folder / "mic.wav", 48000);
  auto system_writer = tesk::wav::WavWriter::create(folder / "system.wav", 48000);
  if (!mic_writer || !system_writer) die("cannot create the tracks");

  const double cpu_before_call = cpu_seconds();
  double call_wall = 0;
  Timed stop;
  int restarts = 0;
  bool fell_back = false;
  {
    tesk::mix::LiveMix live(folder, "mic.wav", "system.wav");
    constexpr std::size_t kPiece = 960;             // 20 ms
    constexpr std::size_t kCheckpoint = 48000 * 5;  // every 5 s of audio
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < mic.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, mic.size() - at);
      if (!mic_writer->push_encoded({mic.data() + at, n}) || !system_writer->push_encoded({far.data() + at, n})) {
        die("track write failed");
      }
      if ((at + n) % kCheckpoint < kPiece) {
        if (!mic_writer->checkpoint() || !system_writer->checkpoint()) die("checkpoint failed");
      }
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   Seconds(static_cast<double>(at + n) / 48000.0 / pace));
      std::this_thread::sleep_until(due);
    }
    call_wall = Seconds(std::chrono::steady_clock::now() - start).count();
    if (!std::move(*mic_writer).finalize() || !std::move(*system_writer).finalize()) die("finalize failed");

    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto made = live.finish();
    stop.wall = Seconds(std::chrono::steady_clock::now() - t0).count();
    stop.cpu = cpu_seconds() - cpu0;
    if (!made) die("finish: " + made.error().chain());
    restarts = live.restarts();
    fell_back = live.fell_back();
  }
  // Writing the tracks costs next to nothing against the converter, so all of it is counted.
  const double mix_cpu = cpu_seconds() - cpu_before_call;

  if (!tesk::mix::mix_to_wav(folder / "mic.wav", folder / "system.wav", folder / "reference.wav",
                             tesk::platform::uptime_now() + std::chrono::hours(1))) {
    die("reference mix failed");
  }
  auto reference = tesk::mix::read_wav_samples(folder / "reference.wav");
  if (!reference) die(reference.error().chain());
  fs::remove(folder / "reference.wav");
  fs::rename(folder / "mixed.m4a", folder / "live.m4a");

  std::printf("call: %.1f min of speech, written at %.0fx real time (%.1f s)\n", minutes, pace, call_wall);
  std::printf("%-34s %9s %9s %12s %9s %9s\n", "combined file", "stop s", "CPU s", "CPU s/min", "SNR dB", "LSD dB");
  const auto live_q = quality(folder / "live.m4a", *reference, folder / "decoded.raw");
  std::printf("%-34s %9.2f %9.1f %12.2f %9.2f %9.2f   (restarts %d%s)\n", "while recording (default coder)", stop.wall,
              mix_cpu, mix_cpu / minutes, live_q.snr_db, live_q.lsd_db, restarts, fell_back ? ", fell back" : "");
  if (baseline) {
    for (const bool fast : {false, true}) {
      const Timed t = convert_at_stop(folder, fast);
      const auto q = quality(folder / "mixed.m4a", *reference, folder / "decoded.raw");
      std::printf("%-34s %9.2f %9.1f %12.2f %9.2f %9.2f\n",
                  fast ? "at stop, fast coder (fallback)" : "at stop, default coder (before)", t.wall, t.cpu,
                  t.cpu / minutes, q.snr_db, q.lsd_db);
      fs::remove(folder / "mixed.m4a");
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
