/*
 * Opens a microphone as a record stream and passes its blocks to the caller's callbacks.
 * open_input_stream turns the capture config into a libpulse sample spec, rejects what cannot be
 * recorded, picks a channel map and lets a PulseInputStream open the RecordStream with itself as
 * the sink. Data then arrive in on_record and failures in on_record_failed, while play and pause
 * switch the stream under the loop lock.
 */
#include "platform/pulse/pulse_input_stream.h"

#include <pulse/channelmap.h>

#include <string>
#include <utility>

#include "platform/pulse/pulse_mapping.h"
#include "platform/pulse/pulse_record_stream.h"

namespace tesk::platform::pulse {
namespace {

class PulseInputStream final : public InputStream, private RecordSink {
 public:
  PulseInputStream(std::shared_ptr<Loop> loop, SampleFormat format, InputDataCallback on_data,
                   InputErrorCallback on_error)
      : loop_(std::move(loop)),
        format_(format),
        sample_bytes_(sample_format_bytes(format)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // A null stream_ means open() failed; the object then dies inside open_input_stream, whose
  // caller already holds the lock, so none is taken here. Otherwise the stream is reset
  // explicitly, because member destruction would only run after the lock is released.
  ~PulseInputStream() override {
    if (!stream_) return;
    const LoopLock lock(*loop_);
    stream_.reset();
  }

  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  // Lock held.
  Status open(pa_context* context, RecordOptions options) {
    auto stream = RecordStream::open(*loop_, context, std::move(options), *this);
    if (!stream) return stream.error();
    stream_ = std::move(stream).value();
    return {};
  }

  Status play() override {
    const LoopLock lock(*loop_);
    return stream_->set_running(true);
  }

  Status pause() override {
    const LoopLock lock(*loop_);
    return stream_->set_running(false);
  }

 private:
  void on_record(const void* data, std::size_t bytes, std::int64_t first_frame_nanos, bool) override {
    if (!on_data_) return;
    InputBuffer buffer;
    buffer.data = data;
    // Counts samples across all channels, not frames: 1920 bytes of 16-bit stereo are 960 samples,
    // or 480 frames.
    buffer.total_samples = bytes / sample_bytes_;
    buffer.format = format_;
    buffer.capture_nanos = first_frame_nanos;
    on_data_(buffer);
  }

  void on_record_failed(std::string_view reason) override {
    if (on_error_) on_error_(reason);
  }

  // Declared before stream_ and so destroyed after it, which keeps the loop alive for the stream's
  // whole life.
  std::shared_ptr<Loop> loop_;
  const SampleFormat format_;
  const std::size_t sample_bytes_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  std::unique_ptr<RecordStream> stream_;  // destroyed under the loop lock
};

}  // namespace

Result<std::unique_ptr<InputStream>> open_input_stream(std::shared_ptr<Loop> loop, pa_context* context,
                                                       const DeviceInfo& source, const StreamConfig& config,
                                                       InputDataCallback on_data, InputErrorCallback on_error) {
  const auto format = pulse_sample_format(config.format);
  if (!format) {
    return Error("PulseAudio cannot record " + std::string(sample_format_name(config.format)) + " samples");
  }
  RecordOptions options;
  options.source = source.name;
  options.sample_format = pa_sample_spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  // The channel count is checked before its narrowing to 8 bits can mislead: 258 would become 2
  // and pass as a valid spec.
  if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&options.sample_format) == 0) {
    return Error("PulseAudio cannot record " + std::to_string(config.channels) + " channels at " +
                 std::to_string(config.sample_rate) + " Hz");
  }
  // The source's own channel layout when it fits, so the server does not remix.
  if (source.channel_map.channels == options.sample_format.channels && pa_channel_map_valid(&source.channel_map) != 0) {
    options.map = source.channel_map;
  } else {
    // The extending variant fills up with auxiliary channels where no default layout exists for
    // the count.
    pa_channel_map_init_extend(&options.map, options.sample_format.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  options.media_name = "tesk microphone";
  options.movable = false;

  auto stream = std::make_unique<PulseInputStream>(std::move(loop), config.format, std::move(on_data),
                                                   std::move(on_error));
  if (auto opened = stream->open(context, std::move(options)); !opened) return opened.error();
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace tesk::platform::pulse
