#pragma once
// Reads a 16-bit PCM WAV file as mono samples for a simulated signal.

#include <string>
#include <vector>

#include "base/error.h"

namespace tesk::platform::sim {

// The file's frames as mono values: the mean of each frame's channels, each value / 32768.
// Fails (the text names the file) when the file cannot be read or is not 16-bit PCM WAV.
Result<std::vector<float>> read_wav_mono(const std::string& path);

}  // namespace tesk::platform::sim
