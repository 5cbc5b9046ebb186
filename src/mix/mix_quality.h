#pragma once
// How close a combined file is to the mix it was made from, for the benchmark and the test of
// the combined file: the file is decoded with ffmpeg and compared sample by sample with the
// 16-bit mix.
//
// Two figures:
// - the signal-to-noise ratio of the decoded file against the mix, over the whole call, in dB
//   (higher is closer);
// - the log-spectral distance, in dB (lower is closer): per frame of 2048 values (Hann window,
//   hop 1024) the root mean square of the difference of the two power spectra in dB over the
//   bins from 50 Hz to 16 kHz, both floored 60 dB below the frame's strongest bin (what lies
//   further below is masked), averaged over the frames in which the mix is above -50 dBFS, so
//   that the quiet gaps between turns do not weigh in with their noise.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"

namespace tesk::mix {

struct MixQuality {
  double snr_db = 0;
  double lsd_db = 0;
};

// Compares `decoded` with `reference` over their common length.
MixQuality compare_to_mix(std::span<const std::int16_t> reference, std::span<const std::int16_t> decoded);

// Decodes an audio file to 48 kHz mono 16-bit samples with /usr/bin/ffmpeg, through `scratch`
// (a file that is overwritten and removed).
Result<std::vector<std::int16_t>> decode_audio(const std::filesystem::path& file, const std::filesystem::path& scratch);

// The samples of a 16-bit WAV file written by WavWriter (everything after its 44-byte header).
Result<std::vector<std::int16_t>> read_wav_samples(const std::filesystem::path& wav);
// The samples of a raw signed 16-bit little-endian file.
Result<std::vector<std::int16_t>> read_raw_samples(const std::filesystem::path& raw);

}  // namespace tesk::mix
