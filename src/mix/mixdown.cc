#include "mix/mixdown.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/child_process.h"
#include "base/file_util.h"
#include "mix/track_reader.h"
#include "wav/wav_writer.h"

namespace tesk::mix {

namespace {

Error timed_out() { return Error(std::string(kTimedOut)); }

bool expired(Deadline deadline) { return platform::uptime_now() >= deadline; }

Status reader_errors(const TrackReader& mic, const TrackReader& system) {
  if (mic.error()) return *mic.error();
  if (system.error()) return *system.error();
  return {};
}

// Values are produced in blocks that divide one second of output, so the deadline checks stay
// on whole seconds. Two blocks of floats live on the stack: 32 KiB.
constexpr std::size_t kBlock = 4000;
static_assert(kOutputRate % kBlock == 0);

// Feeds the mic and system values for output 0 … n-1 to `sink(mic, system, count)` block by
// block; the sink returns false to stop. The deadline is checked before every second of output
// (k = 0 included), read errors at the same points and at the end.
template <class Sink>
Status run_pass(std::uint64_t n, Deadline deadline, TrackReader& mic, TrackReader& system, Sink&& sink) {
  float m[kBlock];
  float s[kBlock];
  for (std::uint64_t k = 0; k < n; k += kOutputRate) {
    if (expired(deadline)) return timed_out();
    if (Status st = reader_errors(mic, system); !st) return st;
    const std::uint64_t second_end = std::min<std::uint64_t>(n, k + kOutputRate);
    for (std::uint64_t b = k; b < second_end; b += kBlock) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, second_end - b));
      mic.fill(m, count);
      system.fill(s, count);
      if (!sink(m, s, count)) return {};
    }
  }
  return reader_errors(mic, system);
}

}  // namespace

// Kept in several lanes so that the comparisons need not run one after another; the maximum
// does not depend on the order.
float block_peak(const float* m, const float* s, std::size_t count) {
  constexpr std::size_t kLanes = 8;
  float lane[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const float sum = m[i + j] + s[i + j];
      const float magnitude = sum < 0.0f ? -sum : sum;
      lane[j] = magnitude > lane[j] ? magnitude : lane[j];
    }
  }
  float peak = 0.0f;
  for (; i < count; ++i) {
    const float sum = m[i] + s[i];
    const float magnitude = sum < 0.0f ? -sum : sum;
    peak = magnitude > peak ? magnitude : peak;
  }
  for (float l : lane) peak = l > peak ? l : peak;
  return peak;
}

namespace {

struct Tracks {
  TrackReader mic;
  TrackReader system;
};

Result<Tracks> open_tracks(const std::filesystem::path& mic, const std::filesystem::path& system) {
  auto m = open_track(mic);
  if (!m) return m.error();
  auto s = open_track(system);
  if (!s) return s.error();
  return Tracks{std::move(*m), std::move(*s)};
}

// Runs the converter until it ends or the deadline passes.
Status convert(const std::filesystem::path& wav, const std::filesystem::path& m4a, Deadline deadline,
               const MixOptions& options) {
  const ConverterCommand command = options.converter(wav, m4a);
  if (expired(deadline)) return timed_out();
  auto child = ChildProcess::spawn(command.program, command.args);
  if (!child) return child.error();
  if (Status s = await_converter(*child, deadline, options); !s) return s;
  return file::chmod(m4a, 0600);
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

Status await_converter(ChildProcess& child, Deadline deadline, const MixOptions& options) {
  std::optional<ExitStatus> status;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      (void)child.kill();
      (void)child.wait();
      return polled.error();
    }
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    if (expired(deadline)) {
      (void)child.kill();
      (void)child.wait();
      return timed_out();
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  if (!status->success()) return Error(options.converter_name + " exited with " + status->describe());
  return {};
}

ConverterCommand ffmpeg_command(const std::filesystem::path& wav, const std::filesystem::path& m4a) {
  return {"/usr/bin/ffmpeg",
          {"-nostdin", "-y", "-loglevel", "error", "-i", wav.string(), "-c:a", "aac", "-aac_coder", "fast", "-b:a",
           "64k", m4a.string()}};
}

ConverterCommand ffmpeg_stream_command(const std::filesystem::path& m4a) {
  // clang-format off
  return {"/usr/bin/ffmpeg",
          {"-nostdin", "-y", "-loglevel", "error",
           "-f", "s16le", "-ar", "48000", "-ac", "1", "-i", "pipe:0",
           "-c:a", "aac", "-b:a", "64k", "-f", "ipod", m4a.string()}};
  // clang-format on
}

Status mix_to_wav(const std::filesystem::path& mic, const std::filesystem::path& system,
                  const std::filesystem::path& wav, Deadline deadline) {
  auto first = open_tracks(mic, system);
  if (!first) return first.error();
  const std::uint64_t n = std::max(first->mic.output_length(), first->system.output_length());

  // The peak must be known before the first value is written, hence two passes.
  float peak = 0.0f;
  Status s = run_pass(n, deadline, first->mic, first->system, [&](const float* m, const float* sys, std::size_t count) {
    const float block = block_peak(m, sys, count);
    peak = block > peak ? block : peak;
    return true;
  });
  if (!s) return s;
  const float gain = gain_for_peak(peak);

  auto second = open_tracks(mic, system);
  if (!second) return second.error();
  auto writer = wav::WavWriter::create(wav, kOutputRate);
  if (!writer) return writer.error();
  std::optional<Error> write_error;
  s = run_pass(n, deadline, second->mic, second->system, [&](const float* m, const float* sys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Status pushed = writer->push_sample((m[i] + sys[i]) * gain);
      if (!pushed) [[unlikely]] {
        write_error = pushed.error();
        return false;
      }
    }
    return true;
  });
  if (write_error) return *write_error;
  if (!s) return s;
  return std::move(*writer).finalize();
}

Result<std::string> write_mixed(const std::filesystem::path& folder, std::string_view mic_name,
                                std::string_view system_name, const MixOptions& options) {
  const Deadline deadline = platform::uptime_now() + options.budget;
  const std::filesystem::path wav = folder / kMixedWav;
  const std::filesystem::path m4a = folder / kMixedM4a;

  Status result = mix_to_wav(folder / mic_name, folder / system_name, wav, deadline);
  if (result) result = convert(wav, m4a, deadline, options);

  remove_quietly(wav);
  if (!result) {
    remove_quietly(m4a);
    return result.error();
  }
  return std::string(kMixedM4a);
}

}  // namespace tesk::mix
