#pragma once
// Reads a 16-bit mono WAV file as the recorder writes it, for checks in tests.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tesk::testing {

struct WavFile {
  std::uint32_t riff_size = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;  // everything after the 44-byte header
};

// Fails the calling test (and returns an empty file) when the file is missing or too short.
WavFile read_wav(const std::filesystem::path& path);

// Zero crossings per second over samples [from, to): about twice a sine's frequency.
double crossing_rate(const WavFile& wav, std::size_t from, std::size_t to);
// Largest absolute sample over [from, to), as a float in [-1, 1].
float peak_of(const WavFile& wav, std::size_t from, std::size_t to);

}  // namespace tesk::testing
