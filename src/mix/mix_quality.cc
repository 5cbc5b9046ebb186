/*
 * Measures how far decoded audio lies from a reference mix, and fetches the samples for that. The
 * comparison goes over the common length twice: once sample by sample for the noise ratio, then in
 * overlapping frames whose spectra come from the FFT helpers. Decoding runs ffmpeg as a child
 * process, polls it until it ends, and reads its raw output back through the reader that WAV files
 * also use. Nothing is kept between calls.
 */
#include "mix/mix_quality.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/child_process.h"

namespace tesk::mix {

namespace {

// Must stay a power of two, because fft() splits its input in halves down to length 1.
constexpr std::size_t kFrame = 2048;
constexpr std::size_t kHop = 1024;
// The comparison is given no sample rate, so both inputs must already be at 48 kHz for the bin
// limits to hold.
constexpr double kRate = 48000;

// In-place radix-2 FFT of a power-of-two length.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Bit-reversal reordering: j counts upwards with its bits mirrored. For n = 8, i = 1 gives j = 4
  // and swaps; at i = 4, j is 1, and the i < j test keeps the pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each round joins neighbouring transforms of len / 2 into one of len, 11 rounds for 2048
  // values.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Power spectrum in dB of one windowed frame; a floor keeps log() finite.
void power_db(std::span<const std::int16_t> frame, const std::vector<double>& window,
              std::vector<std::complex<double>>& work, std::vector<double>& out) {
  // `work` must already hold kFrame values; fft() overwrites it, so it is refilled on each call.
  for (std::size_t i = 0; i < kFrame; ++i) work[i] = window[i] * frame[i] / 32768.0;
  fft(work);
  // The input is real, so the upper half of the spectrum only mirrors the lower.
  out.resize(kFrame / 2);
  for (std::size_t k = 0; k < kFrame / 2; ++k) out[k] = 10 * std::log10(std::norm(work[k]) + 1e-12);
}

}  // namespace

MixQuality compare_to_mix(std::span<const std::int16_t> reference, std::span<const std::int16_t> decoded) {
  const std::size_t n = std::min(reference.size(), decoded.size());
  MixQuality q;
  double signal = 0;
  double noise = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = reference[i];
    const double d = decoded[i];
    signal += r * r;
    noise += (r - d) * (r - d);
  }
  // Identical or empty inputs have no noise; a fixed 200 dB avoids dividing by zero.
  q.snr_db = noise == 0 ? 200.0 : 10 * std::log10(signal / noise);

  std::vector<double> window(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kFrame);
  }
  // A bin is 48000 / 2048 = 23.4375 Hz wide, so the limits truncate to bins 2 and 682, inside the
  // 1024 that power_db() yields.
  const auto first_bin = static_cast<std::size_t>(50.0 * kFrame / kRate);
  const auto last_bin = static_cast<std::size_t>(16000.0 * kFrame / kRate);
  // About 103.6 in 16-bit sample units, the scale of the RMS it is compared with.
  const double loud_enough = std::pow(10.0, -50.0 / 20.0) * 32768.0;
  std::vector<std::complex<double>> work(kFrame);
  std::vector<double> ref_db;
  std::vector<double> dec_db;
  double total = 0;
  std::size_t frames = 0;
  // A tail that does not fill a frame is left out of the spectral figure.
  for (std::size_t at = 0; at + kFrame <= n; at += kHop) {
    double energy = 0;
    for (std::size_t i = 0; i < kFrame; ++i) energy += static_cast<double>(reference[at + i]) * reference[at + i];
    if (std::sqrt(energy / kFrame) < loud_enough) continue;
    power_db(reference.subspan(at, kFrame), window, work, ref_db);
    power_db(decoded.subspan(at, kFrame), window, work, dec_db);
    // What lies more than 60 dB below the frame's strongest component is not heard next to it:
    // both spectra are floored there, so that a coder leaving out inaudible detail is not
    // charged for it.
    const double floor = *std::max_element(ref_db.begin(), ref_db.end()) - 60.0;
    double sum = 0;
    for (std::size_t k = first_bin; k <= last_bin; ++k) {
      // With a strongest reference bin of 40 dB the floor is -20 dB: a bin at -30 in one and -70
      // in the other then counts as no difference.
      const double d = std::max(ref_db[k], floor) - std::max(dec_db[k], floor);
      sum += d * d;
    }
    total += std::sqrt(sum / static_cast<double>(last_bin - first_bin + 1));
    ++frames;
  }
  // 0 also results when no frame was long or loud enough to measure.
  q.lsd_db = frames == 0 ? 0 : total / static_cast<double>(frames);
  return q;
}

namespace {

Result<std::vector<std::int16_t>> read_samples(const std::filesystem::path& path, std::size_t skip) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path.string());
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < skip) return Error(path.string() + " is too short");
  // An odd last byte is dropped: 5 bytes after the skipped ones give 2 samples.
  std::vector<std::int16_t> out((bytes.size() - skip) / 2);
  std::memcpy(out.data(), bytes.data() + skip, out.size() * 2);
  return out;
}

}  // namespace

Result<std::vector<std::int16_t>> decode_audio(const std::filesystem::path& file,
                                               const std::filesystem::path& scratch) {
  const std::vector<std::string> args = {"-nostdin", "-y",  "-loglevel", "error", "-i",    file.string(),   "-f",
                                         "s16le",    "-ac", "1",         "-ar",   "48000", scratch.string()};
  // The error_code overload keeps a failed removal from throwing and hiding the decoding result.
  const auto remove_scratch = [&] {
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
  };
  auto child = ChildProcess::spawn("/usr/bin/ffmpeg", args);
  if (!child) return child.error();
  // Hours of audio decode in seconds; a decoder still running after ten minutes is stuck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  std::optional<ExitStatus> status;
  while (!status) {
    auto polled = child->try_wait();
    if (!polled) return polled.error();
    status = *polled;
    if (status) break;
    // Checked only after a poll found the child still running, so one that has just ended counts
    // as finished. The killed child is waited for before its output is removed.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      remove_scratch();
      return Error("ffmpeg did not finish decoding " + file.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!status->success()) {
    remove_scratch();
    return Error("ffmpeg could not decode " + file.string() + ": " + status->describe());
  }
  // The samples are in memory before the file goes; a read error is likewise returned after the
  // removal.
  auto samples = read_raw_samples(scratch);
  remove_scratch();
  return samples;
}

// The header is skipped unread, so its rate and declared size are not checked.
Result<std::vector<std::int16_t>> read_wav_samples(const std::filesystem::path& wav) { return read_samples(wav, 44); }

Result<std::vector<std::int16_t>> read_raw_samples(const std::filesystem::path& raw) { return read_samples(raw, 0); }

}  // namespace tesk::mix
