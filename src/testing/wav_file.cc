/*
 * Loads a recorded WAV file and measures its samples, so tests can check pitch and loudness
 * without comparing exact audio.
 */
#include "testing/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "testing/temp_dir.h"

namespace tesk::testing {
namespace {

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  // Goes from the highest byte down: 80 bb 00 00 gives 0xbb80, or 48000. The unsigned cast
  // prevents sign extension.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

WavFile read_wav(const std::filesystem::path& path) {
  WavFile wav;
  const std::string bytes = read_file(path);
  EXPECT_GE(bytes.size(), 44U) << path;
  // EXPECT_GE does not stop the function, so this return keeps the fixed offsets below within the
  // data.
  if (bytes.size() < 44) return wav;
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(bytes.substr(36, 4), "data");
  wav.riff_size = u32_at(bytes, 4);
  wav.sample_rate = u32_at(bytes, 24);
  wav.data_size = u32_at(bytes, 40);
  // Counted from the file's length, not the header's data size; an odd last byte is dropped.
  wav.samples.resize((bytes.size() - 44) / 2);
  if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
  return wav;
}

double crossing_rate(const WavFile& wav, std::size_t from, std::size_t to) {
  to = std::min(to, wav.samples.size());
  if (to <= from + 1 || wav.sample_rate == 0) return 0;
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    // Zero counts as positive, so -1, 0, 1 is one crossing.
    if ((wav.samples[i - 1] < 0) != (wav.samples[i] < 0)) ++crossings;
  }
  return static_cast<double>(crossings) * wav.sample_rate / static_cast<double>(to - from);
}

float peak_of(const WavFile& wav, std::size_t from, std::size_t to) {
  to = std::min(to, wav.samples.size());
  int peak = 0;
  // Widened to int so that -32768 has an absolute value.
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(static_cast<int>(wav.samples[i])));
  return static_cast<float>(peak) / 32767.0F;
}

}  // namespace tesk::testing
