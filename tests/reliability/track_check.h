#pragma once
// Checks on a recorded track as it lies on disk: is it a WAV file whose header describes no more
// than the file holds, and is its audio the sine the simulated hardware played?

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tesk::reliability {

struct TrackFile {
  std::uint64_t file_size = 0;
  std::uint32_t riff_size = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t data_size = 0;        // what the header describes
  std::vector<std::int16_t> samples;  // everything after the 44-byte header
  [[nodiscard]] std::size_t described_samples() const { return data_size / 2; }
};

// Reads `path` and checks its header: RIFF/WAVE, a 16-byte PCM format chunk for mono 16-bit,
// a consistent byte rate and RIFF size, and a data size that is even and no larger than what
// follows the header. An empty `error` means the file passed.
struct TrackRead {
  TrackFile track;
  std::string error;
};
TrackRead read_track(const std::filesystem::path& path);

// How well `samples` match a sine of `freq_hz` and `amplitude` at `rate`, allowing any phase.
//
// Runs of at least kSilentRun exact zeros are silence (the timeline fills gaps with it); the
// rest is cut into 20 ms windows, and each window gets its own least-squares sine fit at the
// expected frequency, so neither the start phase nor a phase step between windows matters. A
// window passes when the fitted amplitude is within 5% of `amplitude` and what the fit leaves
// over is under 10% of the signal. Windows shorter than half the length are not judged.
struct ToneReport {
  std::size_t windows = 0;           // judged windows
  std::size_t bad_windows = 0;       // windows that are not the tone
  std::size_t leading_silence = 0;   // zeros before the first sound
  std::size_t trailing_silence = 0;  // zeros after the last sound
  std::size_t inner_silence = 0;     // samples in silent runs between sounds
  std::string first_bad;             // where and how the first bad window failed
};
inline constexpr std::size_t kSilentRun = 16;
ToneReport check_tone(std::span<const std::int16_t> samples, std::uint32_t rate, double freq_hz, double amplitude);

}  // namespace tesk::reliability
