#pragma once
// Helpers for the mixdown tests: writing track files byte by byte (so headers can lie) and
// reading a mixed WAV back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "wav/wav_format.h"

namespace tesk::mix::testing {

// A 16-bit mono track at `rate`. `declared` replaces the header's data size; `trailing` adds
// raw bytes after the samples (an odd byte, say).
inline void write_track(const std::filesystem::path& path, std::uint32_t rate, const std::vector<std::int16_t>& samples,
                        std::optional<std::uint32_t> declared = std::nullopt, const std::string& trailing = {}) {
  wav::Header h = wav::render_header(samples.size() * 2, rate);
  if (declared) {
    for (int i = 0; i < 4; ++i) h[wav::offset::kDataSize + i] = static_cast<std::uint8_t>(*declared >> (8 * i));
  }
  std::string bytes(h.begin(), h.end());
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  bytes += trailing;
  tesk::testing::write_file(path, bytes);
}

inline std::vector<std::int16_t> constant(std::size_t n, std::int16_t value) {
  return std::vector<std::int16_t>(n, value);
}

struct WavContent {
  std::uint32_t rate = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;
};

// Reads back a file written by WavWriter; fails the test if it is shorter than a header.
inline WavContent read_wav(const std::filesystem::path& path) {
  const std::string bytes = tesk::testing::read_file(path);
  WavContent out;
  if (bytes.size() < wav::kHeaderSize) {
    ADD_FAILURE() << path << " holds " << bytes.size() << " bytes";
    return out;
  }
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
  };
  out.rate = u32(wav::offset::kSampleRate);
  out.data_size = u32(wav::offset::kDataSize);
  for (std::size_t at = wav::kHeaderSize; at + 1 < bytes.size(); at += 2) {
    const auto lo = static_cast<std::uint8_t>(bytes[at]);
    const auto hi = static_cast<std::uint8_t>(bytes[at + 1]);
    out.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)));
  }
  return out;
}

}  // namespace tesk::mix::testing
