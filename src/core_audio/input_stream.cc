/*
 * Opens the microphone of a given name and turns its interleaved native buffers into mono float
 * pieces for the sink. Opening finds the device, reads its default configuration and picks the
 * converter; from then on the callbacks work from that one record. The record sits on the heap, so
 * its address stays the same when ownership moves into the stream object, and the callbacks can
 * hold a plain pointer to it.
 */
#include "core_audio/input_stream.h"

#include <algorithm>
#include <array>

#include "core_audio/sample_conversion.h"
#include "log/events.h"

namespace tesk::core_audio {
namespace {

constexpr std::string_view kUnknownMicrophone = "Unknown microphone";

// What the device's callbacks share with the stream; freed with the stream, which closes the
// device first.
struct InputShared {
  platform::CaptureSink* sink = nullptr;
  platform::SampleFormat format = platform::SampleFormat::F32;
  MonoConverter convert = nullptr;
  std::size_t channels = 1;
  std::uint32_t sample_rate = 0;
  // Reused for each piece, so the samples a sink is given last only until its on_buffer returns.
  std::array<float, kInputPieceFrames> piece{};
};

// Multiplies before dividing to keep the precision: 8192 frames at 48000 Hz give 170666666 ns. A
// rate of 0 gives 0 instead of a division by zero.
std::uint64_t piece_offset_nanos(std::size_t frames, std::uint32_t rate) {
  return rate == 0 ? 0 : static_cast<std::uint64_t>(frames) * 1'000'000'000U / rate;
}

void on_data(InputShared& shared, const platform::InputBuffer& buffer) {
  // The converter reads the bytes as the format chosen at opening; 16-bit data read as 32-bit
  // floats would run past the buffer's end.
  if (buffer.format != shared.format || buffer.data == nullptr) {
    log::unsupported_microphone_sample_format(platform::sample_format_name(buffer.format));
    return;
  }
  // total_samples counts values over all channels: 4 values in stereo are 2 frames. An incomplete
  // last frame is dropped.
  const std::size_t frames = buffer.total_samples / shared.channels;
  const std::size_t frame_bytes = platform::sample_format_bytes(shared.format) * shared.channels;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(frames - done, kInputPieceFrames);
    shared.convert(static_cast<const std::byte*>(buffer.data) + done * frame_bytes, count, shared.channels,
                   shared.piece.data());
    platform::CaptureBuffer piece;
    piece.samples = shared.piece.data();
    piece.frames = count;
    piece.channels = 1;
    piece.sample_rate = shared.sample_rate;
    if (buffer.capture_nanos) {
      // The offset is taken from the buffer's start each time, so rounding does not add up from
      // piece to piece.
      piece.capture_nanos =
          *buffer.capture_nanos + static_cast<std::int64_t>(piece_offset_nanos(done, shared.sample_rate));
    }
    shared.sink->on_buffer(piece);
    done += count;
  }
}

class InputStream final : public platform::CaptureStream {
 public:
  InputStream(std::unique_ptr<InputShared> shared, std::unique_ptr<platform::InputStream> stream)
      : shared_(std::move(shared)), stream_(std::move(stream)) {}

  Status start() override { return stream_->play(); }
  std::uint32_t sample_rate() const override { return shared_->sample_rate; }
  Status stop() override { return stream_->pause(); }

 private:
  std::unique_ptr<InputShared> shared_;
  std::unique_ptr<platform::InputStream> stream_;  // declared after shared_: closed first
};

}  // namespace

Result<std::unique_ptr<platform::CaptureStream>> open_input_stream(platform::AudioBackend& hw,
                                                                   const std::string& wanted,
                                                                   platform::CaptureSink& sink) {
  auto devices = hw.stream_devices();
  if (!devices) return Error("could not enumerate microphones", devices.error());
  const platform::StreamDeviceId* found = nullptr;
  for (const auto& device : *devices) {
    if (!hw.supports_input(device)) continue;
    const auto name = hw.stream_device_name(device);
    if (name && *name == wanted) {
      // Points into `devices`, which must therefore stay alive and unchanged until the stream is
      // built. With duplicate names the first input device wins.
      found = &device;
      break;
    }
  }
  if (!found) return Error("microphone not found: " + wanted);
  auto read_name = hw.stream_device_name(*found);
  const std::string name = read_name ? std::move(*read_name) : std::string(kUnknownMicrophone);
  const auto config = hw.default_input_config(*found);
  if (!config) return Error("could not read microphone format for " + name, config.error());
  const MonoConverter convert = mono_converter(config->format);
  if (!convert) {
    return Error("unsupported microphone sample format: " + std::string(platform::sample_format_name(config->format)));
  }
  auto shared = std::make_unique<InputShared>();
  shared->sink = &sink;
  shared->format = config->format;
  shared->convert = convert;
  // on_data divides by this count, so 0 becomes 1.
  shared->channels = config->channels == 0 ? 1 : config->channels;
  shared->sample_rate = config->sample_rate;
  // Taken before `shared` is moved into the stream object below.
  InputShared* callbacks = shared.get();
  auto stream = hw.build_input_stream(
      *found, *config, [callbacks](const platform::InputBuffer& buffer) { on_data(*callbacks, buffer); },
      [callbacks](std::string_view error) { callbacks->sink->on_failed(error); });
  if (!stream) return stream.error();
  return std::unique_ptr<platform::CaptureStream>(std::make_unique<InputStream>(std::move(shared), std::move(*stream)));
}

}  // namespace tesk::core_audio
