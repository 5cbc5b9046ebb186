#pragma once
// TrackReader: streams one recorded track (16-bit mono WAV, see wav/wav_format.h) and
// resamples it to the 48 kHz output of the mixdown by linear interpolation, through a 64 KiB
// read buffer. The whole track is never held in memory.
//
// Channel count and bit depth in the header are not examined: every track is read as
// 16-bit mono. The sample count comes from the header's data size, bounded by the file's size
// (for a track still being written, from the file's size alone: open_growing_track).
//
// One owner, one thread. Reads block on file I/O.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/file_util.h"

namespace tesk::mix {

// The rate of the mixdown's output.
inline constexpr std::uint32_t kOutputRate = 48000;

class TrackReader {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // The rate in the track's header (never 0).
  [[nodiscard]] std::uint32_t rate() const { return rate_; }
  // Samples the track held when it was opened, before any was read.
  [[nodiscard]] std::uint64_t samples_at_open() const { return samples_at_open_; }
  // Samples not read from the file yet.
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }
  // The number of 48 kHz output values the track spans: samples_at_open * 48000 / rate,
  // rounded down.
  [[nodiscard]] std::uint64_t output_length() const;

  // Writes the next `count` 48 kHz values to `out`. Every value follows one rule: while the
  // position has reached 1, prev takes the place of next, next becomes the track's following
  // sample (0 once the track has run out) and the position drops by 1; the value is
  // prev + (next - prev) * position in single precision; then the position (a double, starting
  // at 0) advances by rate / 48000. Past the end the values ramp to 0 and then stay 0. The
  // faster paths for 24 to 48 kHz give exactly the values of this rule.
  void fill(float* out, std::size_t count);
  // The next single value (fill of one).
  float next_value() {
    float v;
    fill(&v, 1);
    return v;
  }

  // For a track still being written: the file now holds `total` samples (ignored if fewer than
  // already known). As long as no value is asked for that needs a sample beyond the known ones
  // (see safe_output_length), the values are exactly those the finished track gives.
  void grow(std::uint64_t total);
  // How many output values, counted from the first, need only the first `samples` samples,
  // less a small margin.
  [[nodiscard]] std::uint64_t safe_output_length(std::uint64_t samples) const;
  // The samples the file holds as open_track counts them: the smaller of the header's data size
  // and what follows the header. For a track finished since it was opened.
  [[nodiscard]] Result<std::uint64_t> count_samples() const;

  // The first read error met while reading samples (for example the file shrank under us).
  // From then on the track reads as ended; callers check this after reading.
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  friend Result<TrackReader> open_counted_track(const std::filesystem::path& path, bool trust_header);
  TrackReader(file::UniqueFd fd, std::uint32_t rate, std::uint64_t samples);
  // A reader over `samples` samples after the header, primed with the first two.
  static Result<TrackReader> make(file::UniqueFd fd, std::uint32_t rate, std::uint64_t samples);

  // Makes at least `bytes` unread bytes available in the buffer, reading more as needed. On a
  // read error or an early end of file records the error and returns false.
  bool buffer_at_least(std::size_t bytes);
  // One sample from the file; only called while remaining_ > 0.
  float read_sample();
  // Decodes the next `count` samples (at most remaining_) into `out` without consuming them;
  // returns how many there were (fewer only after a read error, which also ends the track).
  std::size_t peek_samples(float* out, std::size_t count);
  // fill() for steps in [0.5, 1], at most kSpan values at a time. A step of exactly 1 (48 kHz)
  // needs no arithmetic at all; of the others, only odd steps (in units of 2^-53) can produce
  // sums that need rounding.
  enum class Stepping { unit, even, ties };
  template <Stepping kStepping>
  void fill_span(float* out, std::size_t n);

  file::UniqueFd fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // first unread byte in buffer_
  std::size_t end_ = 0;    // end of the bytes read into buffer_
  std::uint64_t samples_at_open_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint32_t rate_ = 0;
  double step_ = 1.0;      // input samples per output value: rate / 48000
  double position_ = 0.0;  // where the next output lies between prev_ (0) and next_ (1)
  float prev_ = 0.0f;
  float next_ = 0.0f;
  std::optional<Error> error_;
};

// Opens a track and primes its reader with the first two samples (0 for missing ones).
// Fails with the open or read error (a file shorter than its 44-byte header:
// "failed to fill whole buffer") or, for a header rate of 0, "wav has no sample rate".
[[nodiscard]] Result<TrackReader> open_track(const std::filesystem::path& path);

// Opens a track that is still being written, whose header may not describe it yet: its samples
// are what follows the header now, and grow() adds later ones. Primes like open_track; callers
// open it once it holds at least two samples, or the priming reads zeros that are not there.
[[nodiscard]] Result<TrackReader> open_growing_track(const std::filesystem::path& path);

// A stored 16-bit sample as the mixdown reads it: value / 32767 in single precision, so
// -32768 reads slightly below -1. Computed as a double product, which rounds to the same float
// as the single-precision quotient for every 16-bit value (the tests check all of them) and
// costs a fraction of a division.
constexpr float sample_value(std::int16_t stored) {
  return static_cast<float>(static_cast<double>(stored) * (1.0 / 32767.0));
}

}  // namespace tesk::mix
