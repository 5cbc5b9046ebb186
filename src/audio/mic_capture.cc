#include "audio/mic_capture.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "audio/sample_conversion.h"
#include "base/uint128.h"
#include "log/events.h"
#include "platform/host_clock.h"

namespace tesk::audio {
namespace {

constexpr std::string_view kUnknownMicrophone = "Unknown microphone";

// A broken pool invariant means memory is no longer accounted for; continuing would corrupt audio.
[[noreturn]] void invariant_violated(const char* what) {
  std::fprintf(stderr, "tesk: microphone block pool invariant violated: %s\n", what);
  std::abort();
}

std::uint64_t frames_to_nanos(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<uint128>(frames) * 1'000'000'000U / rate);
}

}  // namespace

std::shared_ptr<MicShared> make_mic_shared(std::uint32_t sample_rate) {
  auto shared = std::make_shared<MicShared>();
  shared->blocks.resize(kMicBlockCount);
  for (auto& block : shared->blocks) {
    block.sample_rate = sample_rate;
    if (!shared->free_blocks.push(&block)) invariant_violated("free queue full while filling the pool");
  }
  return shared;
}

void mic_data_callback(MicShared& shared, const platform::InputBuffer& buffer, platform::SampleFormat format,
                       std::size_t channels, std::uint32_t sample_rate) {
  if (channels == 0) channels = 1;
  const std::size_t frames = buffer.total_samples / channels;

  const auto taken = shared.free_blocks.pop();
  if (!taken) {
    shared.dropped_frames.fetch_add(frames);
    return;
  }
  MicBlock* block = *taken;

  std::size_t converted = 0;
  if (buffer.format == format && buffer.data != nullptr) {
    if (const MonoConverter convert = mono_converter(format)) {
      converted = std::min(frames, kMicBlockSamples);
      convert(buffer.data, converted, channels, block->samples.data());
    } else {
      log::unsupported_microphone_sample_format(platform::sample_format_name(format));
    }
  }
  if (converted == 0) {
    shared.free_blocks.push(block);
    return;
  }

  block->len = converted;
  block->sample_rate = sample_rate;
  if (buffer.capture_nanos && *buffer.capture_nanos >= 0) {
    block->captured_host_nanos = static_cast<std::uint64_t>(*buffer.capture_nanos);
  } else {
    const std::uint64_t now = platform::host_time_to_nanos(platform::host_time_now());
    const std::uint64_t span = frames_to_nanos(converted, sample_rate);
    block->captured_host_nanos = now > span ? now - span : 0;
  }
  if (frames > kMicBlockSamples) shared.dropped_frames.fetch_add(frames - kMicBlockSamples);

  if (!shared.filled_blocks.push(block)) {
    shared.dropped_frames.fetch_add(converted);
    shared.free_blocks.push(block);
  }
}

void mic_error_callback(MicShared& shared, std::string_view error) {
  shared.stream_failed.store(true, std::memory_order_seq_cst);
  log::microphone_stream_error(error);
}

Result<MicCapture> MicCapture::open(platform::AudioBackend& hw, const std::string& wanted) {
  auto devices = hw.stream_devices();
  if (!devices) return Error("could not enumerate microphones", devices.error());

  const platform::StreamDeviceId* found = nullptr;
  for (const auto& device : *devices) {
    if (!hw.supports_input(device)) continue;
    const auto name = hw.stream_device_name(device);
    if (name && *name == wanted) {
      found = &device;
      break;
    }
  }
  if (!found) return Error("microphone not found: " + wanted);

  auto read_name = hw.stream_device_name(*found);
  std::string name = read_name ? std::move(*read_name) : std::string(kUnknownMicrophone);

  const auto config = hw.default_input_config(*found);
  if (!config) return Error("could not read microphone format for " + name, config.error());
  const platform::SampleFormat format = config->format;
  if (!mono_converter(format)) {
    return Error("unsupported microphone sample format: " + std::string(platform::sample_format_name(format)));
  }

  const std::uint32_t rate = config->sample_rate;
  const std::size_t channels = config->channels;
  auto shared = make_mic_shared(rate);

  auto stream = hw.build_input_stream(
      *found, *config,
      [s = shared, format, channels, rate](const platform::InputBuffer& buffer) {
        mic_data_callback(*s, buffer, format, channels, rate);
      },
      [s = shared](std::string_view error) { mic_error_callback(*s, error); });
  if (!stream) return stream.error();
  if (auto started = (*stream)->play(); !started) return started.error();

  return MicCapture(std::move(shared), std::move(*stream), std::move(name), rate);
}

std::optional<MicChunk> MicCapture::pop_chunk() {
  const auto taken = shared_->filled_blocks.pop();
  if (!taken) return std::nullopt;
  MicBlock* block = *taken;
  MicChunk chunk;
  chunk.samples.assign(block->samples.begin(), block->samples.begin() + static_cast<std::ptrdiff_t>(block->len));
  chunk.captured_host_nanos = block->captured_host_nanos;
  chunk.sample_rate = block->sample_rate;
  block->len = 0;
  if (!shared_->free_blocks.push(block)) invariant_violated("no free slot for a returned block");
  return chunk;
}

Status MicCapture::stop() {
  if (auto paused = stream_->pause(); !paused) return Error("could not stop microphone capture", paused.error());
  return {};
}

}  // namespace tesk::audio
