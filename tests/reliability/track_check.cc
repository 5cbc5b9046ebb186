/*
 * Loads a recorded 16-bit mono WAV from disk and judges whether its sound is a given sine.
 * read_track reads the whole file, gathers header problems into one error string and, once the
 * file holds at least 44 bytes, fills in the samples even when that string is not empty.
 * check_tone takes samples, splits them at silence and has a sine fitted to each window of sound.
 * The two share no state, so either can be used alone. Amplitudes are fractions of full scale,
 * with 32767 as 1.0.
 */
#include "tests/reliability/track_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>

namespace tesk::reliability {
namespace {

// Little-endian, built from the highest byte down: 80 BB 00 00 gives 48000. The cast to unsigned
// char keeps bytes above 7F from sign-extending. The caller must make sure that four bytes exist
// at `at`.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// A data size of this value, the largest the field can hold, is not taken as a length: read_track
// skips the checks that depend on it.
constexpr std::uint32_t kSaturated = 0xFFFFFFFFU;

// The fitted amplitude of one window and the RMS of what the fit leaves over.
struct Fit {
  double amplitude = 0;
  double residual_rms = 0;
};

Fit fit_sine(std::span<const std::int16_t> w, std::size_t offset, std::uint32_t rate, double freq_hz) {
  // Least squares over y ≈ a·sin(ωn) + b·cos(ωn): a 2×2 system, since the window need not hold a
  // whole number of cycles (so sin and cos are not orthogonal over it).
  const double omega = 2.0 * std::numbers::pi * freq_hz / rate;
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double phase = omega * static_cast<double>(offset + i);
    const double s = std::sin(phase), c = std::cos(phase);
    const double y = w[i] / 32767.0;
    ss += s * s;
    cc += c * c;
    sc += s * c;
    ys += y * s;
    yc += y * c;
  }
  // Cramer's rule on the normal equations. An empty window has a determinant of 0 and leaves here,
  // before the division by its size below.
  const double det = ss * cc - sc * sc;
  if (std::abs(det) < 1e-12) return {};
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double err = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double phase = omega * static_cast<double>(offset + i);
    const double d = w[i] / 32767.0 - (a * std::sin(phase) + b * std::cos(phase));
    err += d * d;
  }
  // hypot gives the amplitude whatever the phase: a = 0.18 and b = 0.24 make 0.3.
  return {std::hypot(a, b), std::sqrt(err / static_cast<double>(w.size()))};
}

}  // namespace

TrackRead read_track(const std::filesystem::path& path) {
  TrackRead out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "cannot be opened";
    return out;
  }
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TrackFile& t = out.track;
  t.file_size = b.size();
  std::ostringstream problems;
  if (b.size() < 44) {
    out.error = "only " + std::to_string(b.size()) + " bytes, shorter than a WAV header";
    return out;
  }
  t.riff_size = u32_at(b, 4);
  t.sample_rate = u32_at(b, 24);
  t.data_size = u32_at(b, 40);
  if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 || b.compare(36, 4, "data") != 0) {
    problems << "chunk ids are not RIFF/WAVE/fmt /data; ";
  }
  if (u32_at(b, 16) != 16 || u16_at(b, 20) != 1 || u16_at(b, 22) != 1 || u16_at(b, 32) != 2 || u16_at(b, 34) != 16) {
    problems << "format chunk is not 16-bit mono PCM; ";
  }
  if (t.sample_rate == 0 || u32_at(b, 28) != t.sample_rate * 2U)
    problems << "byte rate does not match the sample rate; ";
  const bool saturated = t.data_size == kSaturated;
  // 36 is the 44-byte header less the 8 bytes of the RIFF id and size, so 4 data bytes need a RIFF
  // size of 40.
  if (!saturated && t.riff_size != t.data_size + 36) {
    problems << "RIFF size " << t.riff_size << " does not match data size " << t.data_size << "; ";
  }
  if (!saturated && t.data_size % 2 != 0) problems << "odd data size " << t.data_size << "; ";
  // Widened to 64 bits because a data size near 4 GiB plus 44 would wrap in 32.
  if (!saturated && 44 + static_cast<std::uint64_t>(t.data_size) > t.file_size) {
    problems << "header describes " << t.data_size << " data bytes but the file holds only " << t.file_size - 44
             << "; ";
  }
  out.error = problems.str();
  // Takes everything after the header, not just the described part; a lone last byte is dropped.
  t.samples.resize((b.size() - 44) / 2);
  // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
  if (!t.samples.empty()) std::memcpy(t.samples.data(), b.data() + 44, t.samples.size() * 2);
  return out;
}

ToneReport check_tone(std::span<const std::int16_t> samples, std::uint32_t rate, double freq_hz, double amplitude) {
  ToneReport r;
  const std::size_t n = samples.size();
  // Sounding segments: maximal stretches not interrupted by kSilentRun zeros in a row.
  struct Segment {
    std::size_t begin, end;
  };
  std::vector<Segment> segments;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t open = kNone;  // first sample of the segment being walked
  const auto close_at = [&](std::size_t end) {
    if (open != kNone) segments.push_back({open, end});
    open = kNone;
  };
  for (std::size_t i = 0; i < n;) {
    if (samples[i] != 0) {
      if (open == kNone) open = i;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && samples[j] == 0) ++j;
    // Tested before the j == n case, so a track of nothing but zeros counts as leading silence and
    // opens no segment.
    if (open == kNone && segments.empty()) {
      r.leading_silence = j - i;
    } else if (j == n) {
      close_at(i);
      r.trailing_silence = j - i;
    } else if (j - i >= kSilentRun) {
      close_at(i);
      r.inner_silence += j - i;
    }  // a shorter run of zeros is part of the sound (a sine passes through 0)
    i = j;
  }
  close_at(n);

  // 960 samples at 48000, so a segment of 1000 gives one judged window and a rest of 40 that is
  // skipped.
  const std::size_t window = std::max<std::size_t>(rate / 50, 16);
  for (const Segment& s : segments) {
    for (std::size_t at = s.begin; at < s.end; at += window) {
      const std::size_t len = std::min(window, s.end - at);
      if (len < window / 2) continue;
      ++r.windows;
      const Fit f = fit_sine(samples.subspan(at, len), at, rate, freq_hz);
      // For an amplitude of 0.3 the fit may lie from 0.285 to 0.315. The residual may reach about
      // 0.021, a tenth of the sine's RMS, which is its amplitude over √2.
      const bool amplitude_ok = std::abs(f.amplitude - amplitude) <= 0.05 * amplitude;
      const bool shape_ok = f.residual_rms <= 0.1 * amplitude / std::numbers::sqrt2;
      if (amplitude_ok && shape_ok) continue;
      if (r.bad_windows++ == 0) {
        std::ostringstream d;
        d << "samples [" << at << ", " << at + len << "): fitted amplitude " << f.amplitude << " (want " << amplitude
          << "), residual " << f.residual_rms;
        r.first_bad = d.str();
      }
    }
  }
  return r;
}

}  // namespace tesk::reliability
