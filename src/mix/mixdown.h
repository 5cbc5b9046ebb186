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

#include "base/child_process.h"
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

// /usr/bin/ffmpeg -nostdin -y -loglevel error -i <wav> -c:a aac -aac_coder fast -b:a 64k <m4a>
// The whole conversion at stop, when the combined file could not be made while recording: the
// fast coder takes half the default coder's time or less, so long calls fit the budget; its
// decoded file is a little further from the mix by the log-spectral distance and closer by the
// signal-to-noise ratio (docs/benchmarks.md).
ConverterCommand ffmpeg_command(const std::filesystem::path& wav, const std::filesystem::path& m4a);
// The conversion while recording, with ffmpeg's default AAC coder: the mix arrives on standard
// input as raw signed 16-bit little-endian mono at 48 kHz; the output is an MPEG-4 audio file
// `m4a` whatever its name ends in.
ConverterCommand ffmpeg_stream_command(const std::filesystem::path& m4a);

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

  // Made while recording (LiveMix): the mix is built and converted as the tracks grow, so that
  // at stop only the last moments are left; false leaves the whole job to the stop.
  bool while_recording = true;
  // The converter used while recording: the mix arrives on its standard input.
  std::function<ConverterCommand(const std::filesystem::path& m4a)> stream_converter = ffmpeg_stream_command;
  // How often the tracks are looked at for new samples while recording.
  std::chrono::milliseconds follow_interval{500};
  // The niceness of the work done while recording (the thread and the converter), so that it
  // never competes with the capture or the disk writer.
  int background_nice = 10;
  // How many times a rising peak may restart the conversion while recording before the job is
  // left to the stop. A hot mix sets a new peak ever more rarely as the call goes on.
  int max_restarts = 16;
};

// Sums above this are scaled down to it; quieter mixes are left as they are.
inline constexpr float kCeiling = 0.95f;
// The gain of a mix whose sum peaks at `peak`: 0.95 / peak above 0.95, else 1.
inline float gain_for_peak(float peak) { return peak > kCeiling ? kCeiling / peak : 1.0f; }
// The largest |mic + system| of a block, NaN ignored.
float block_peak(const float* m, const float* s, std::size_t count);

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

// Waits for a started converter until it ends or the deadline passes (then it is killed and
// reaped: kTimedOut). Fails with "<converter_name> exited with <status>" unless it exited with 0.
[[nodiscard]] Status await_converter(ChildProcess& child, Deadline deadline, const MixOptions& options);

}  // namespace tesk::mix
