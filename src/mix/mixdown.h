#pragma once
// The combined file of a recording: both tracks summed into one 48 kHz mono signal, scaled
// down if the sum would clip, written to a temporary "mixed.wav" and converted to AAC in
// "mixed.m4a" by an external converter (ffmpeg). Mixing and conversion share one time budget
// of 300 seconds on the uptime clock.
//
// Runs synchronously on the recorder thread at stop and blocks for the whole job (file I/O,
// the converter process, 50 ms sleeps while it runs).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/host_clock.h"

namespace tesk::mix {

inline constexpr std::string_view kMixedWav = "mixed.wav";
inline constexpr std::string_view kMixedM4a = "mixed.m4a";
// The error of a job that ran out of its time budget.
inline constexpr std::string_view kTimedOut = "combined audio creation timed out.";

using Deadline = platform::UptimeClock::time_point;

// A converter invocation: the program (an absolute path) and its arguments.
struct ConverterCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// /usr/bin/ffmpeg -nostdin -y -loglevel error -i <wav> -c:a aac -b:a 64k <m4a>
ConverterCommand ffmpeg_command(const std::filesystem::path& wav, const std::filesystem::path& m4a);

// How the job runs. The defaults are the product's; tests swap the converter and shorten the
// budget.
struct MixOptions {
  std::function<ConverterCommand(const std::filesystem::path& wav, const std::filesystem::path& m4a)> converter =
      ffmpeg_command;
  // Names the converter in "<name> exited with …".
  std::string converter_name = "ffmpeg";
  // Mixing and conversion together, from the start of write_mixed.
  platform::UptimeClock::duration budget = std::chrono::seconds(300);
  // How often a running converter is asked whether it has ended.
  std::chrono::milliseconds poll_interval{50};
};

// Mixes `mic_name` and `system_name` in `folder` and converts the mix to "mixed.m4a" (mode
// 0600) in the same folder. Returns "mixed.m4a". "mixed.wav" is always removed afterwards;
// on any failure "mixed.m4a" is removed too, so a failed job leaves no partial combined file.
// Errors: a track's open or read error, "wav has no sample rate", a write error of
// "mixed.wav", the converter's start error, "ffmpeg exited with <status>", the mode change
// error, or kTimedOut when the budget runs out (a converter still running then is killed and
// reaped).
[[nodiscard]] Result<std::string> write_mixed(const std::filesystem::path& folder, std::string_view mic_name,
                                              std::string_view system_name, const MixOptions& options = {});

// The two passes of write_mixed without the conversion: the output length is the longer of
// the two tracks at 48 kHz; a first pass finds the peak of the sum, a second writes the sum
// times 0.95 / peak (when the peak exceeds 0.95, else unscaled) to `wav` and finalizes it.
// The deadline is checked before every 48,000 output values. Leaves `wav` behind, also on
// failure: removing it is the caller's job.
[[nodiscard]] Status mix_to_wav(const std::filesystem::path& mic, const std::filesystem::path& system,
                                const std::filesystem::path& wav, Deadline deadline);

}  // namespace tesk::mix
