// tesk-pace-feed: plays audio into a PulseAudio pipe source at a microphone's pace. A pipe
// source passes on whatever is written to its FIFO at once, so a feeder that wrote a file in
// one go would hand the server minutes of "microphone" in a millisecond; this one writes 10 ms
// (480 frames of 48 kHz mono signed 16-bit) per 10 ms tick of the monotonic clock.
//
//   tesk-pace-feed FIFO tone HZ [AMPLITUDE]   a sine until stopped (SIGTERM/SIGINT)
//   tesk-pace-feed FIFO raw FILE              the file's samples (s16le mono 48 kHz), then silence
//   tesk-pace-feed FIFO silence               silence until stopped
//
// Missed ticks (a stalled machine) are made up at once, so the source keeps real time. While
// nothing records, the source stops reading: blocks that do not fit are thrown away, as a real
// microphone's sound is when nobody listens, and the FIFO is shrunk to one page so that at most
// a few tens of milliseconds of old sound wait in it.

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48'000;
constexpr int kBlockFrames = 480;  // 10 ms
constexpr std::int64_t kBlockNanos = 10'000'000;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fputs("usage: tesk-pace-feed FIFO tone HZ [AMPLITUDE] | raw FILE | silence\n", stderr);
  return 2;
}

// Writes one block, or none of it when the FIFO is full. False when the source is gone.
bool write_block(int fd, const void* data, std::size_t bytes) {
  // Blocks are smaller than PIPE_BUF, so a write puts all of a block in the FIFO or nothing.
  for (;;) {
    if (::write(fd, data, bytes) >= 0) return true;
    if (errno == EAGAIN) return true;
    if (errno != EINTR || g_stop != 0) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[2];
  std::vector<std::int16_t> samples;  // raw mode: the whole file
  double frequency = 0;
  double amplitude = 0.3;
  if (mode == "tone") {
    if (argc < 4) return usage();
    frequency = std::atof(argv[3]);
    if (argc > 4) amplitude = std::atof(argv[4]);
  } else if (mode == "raw") {
    if (argc < 4) return usage();
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tesk-pace-feed: cannot read %s\n", argv[3]);
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  } else if (mode != "silence") {
    return usage();
  }

  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Write-only: the source holds the FIFO open for reading, and its end is ours to notice.
  const int fd = ::open(argv[1], O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "tesk-pace-feed: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  ::fcntl(fd, F_SETPIPE_SZ, 4096);

  std::array<std::int16_t, kBlockFrames> block{};
  std::uint64_t frame = 0;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  while (g_stop == 0) {
    for (int i = 0; i < kBlockFrames; ++i, ++frame) {
      if (mode == "tone") {
        const double t = static_cast<double>(frame) / kRate;
        block[i] = static_cast<std::int16_t>(
            std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * frequency * t)));
      } else if (mode == "raw") {
        block[i] = frame < samples.size() ? samples[frame] : 0;
      } else {
        block[i] = 0;
      }
    }
    if (!write_block(fd, block.data(), sizeof block)) break;
    next.tv_nsec += kBlockNanos;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (g_stop == 0 && ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  ::close(fd);
  return 0;
}
