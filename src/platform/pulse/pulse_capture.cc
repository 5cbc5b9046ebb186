// Every call asks the server afresh through one shared connection, made on first use and remade
// after the server went away. Streams are record streams (pulse_record_stream.h) in 32-bit
// float, which the server converts to from whatever its devices run in.

#include "platform/pulse/pulse_capture.h"

#include <pulse/channelmap.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_query.h"
#include "platform/pulse/pulse_record_stream.h"

namespace tesk::platform::pulse {
namespace {

// Holds at most one piece of the largest burst RecordStream hands on, for the float samples of
// a stream's buffers; the server already delivers float, so buffers pass straight through.
class PulseStream final : public CaptureStream, private RecordSink {
 public:
  PulseStream(std::shared_ptr<Loop> loop, CaptureSink& sink, std::uint16_t channels, std::uint32_t rate)
      : loop_(std::move(loop)), sink_(sink), channels_(channels), rate_(rate) {}

  ~PulseStream() override {
    const LoopLock lock(*loop_);
    close();
  }

  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Lock held.
  Status open(pa_context* context, RecordOptions options) {
    auto stream = RecordStream::open(*loop_, context, std::move(options), *this);
    if (!stream) return stream.error();
    stream_ = std::move(stream).value();
    return {};
  }

  Status start() override {
    const LoopLock lock(*loop_);
    if (!stream_) return Error("the capture stream was stopped");
    return stream_->set_running(true);
  }

  // Pauses the record stream (the step that can fail), then closes it either way. A stream the
  // server already ended has nothing left to stop.
  Status stop() override {
    const LoopLock lock(*loop_);
    Status paused;
    if (stream_ && stream_->alive()) paused = stream_->set_running(false);
    close();
    return paused;
  }

  std::uint32_t sample_rate() const override { return rate_; }

  // Lock held. Called on close, so the backend stops following the default sink for it.
  void set_on_close(std::function<void(PulseStream*)> on_close) { on_close_ = std::move(on_close); }
  RecordStream& record_stream() { return *stream_; }

 private:
  void on_record(const void* data, std::size_t bytes, std::int64_t first_frame_nanos, bool discontinuity) override {
    CaptureBuffer buffer;
    buffer.samples = static_cast<const float*>(data);
    buffer.channels = channels_;
    buffer.frames = bytes / (sizeof(float) * channels_);
    buffer.sample_rate = rate_;
    buffer.capture_nanos = first_frame_nanos;
    buffer.discontinuity = discontinuity;
    sink_.on_buffer(buffer);
  }

  void on_record_failed(std::string_view reason) override { sink_.on_failed(reason); }

  // Lock held. Lets go of the server's stream; no sink call follows.
  void close() {
    if (on_close_) std::exchange(on_close_, nullptr)(this);
    stream_.reset();
  }

  std::shared_ptr<Loop> loop_;
  CaptureSink& sink_;
  const std::uint16_t channels_;
  const std::uint32_t rate_;
  std::function<void(PulseStream*)> on_close_;
  std::unique_ptr<RecordStream> stream_;  // destroyed under the loop lock; null once stopped
};

class PulseCapture final : public CaptureBackend {
 public:
  explicit PulseCapture(std::optional<std::string> server)
      : connection_(std::move(server), [this](pa_context* context, pa_subscription_event_type_t event) {
          on_server_change(context, event);
        }) {}

  ~PulseCapture() override {
    // First silence the server's notices, which reach into system_streams_.
    connection_.shutdown();
    // System-audio streams may outlive the backend: they must not report their close to it.
    if (const auto loop = connection_.existing_loop()) {
      const LoopLock lock(*loop);
      for (PulseStream* stream : system_streams_) stream->set_on_close(nullptr);
      system_streams_.clear();
    }
  }

  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  Result<std::vector<CaptureDevice>> input_devices() override {
    return with_server<std::vector<CaptureDevice>>(
        [](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<std::vector<CaptureDevice>> {
          auto defaults = query_defaults(*loop, context);
          if (!defaults) return defaults.error();
          auto sources = query_devices(*loop, context, DeviceKind::source);
          if (!sources) return sources.error();
          std::vector<CaptureDevice> devices;
          devices.reserve(sources->size());
          for (const DeviceInfo& source : *sources) {
            devices.push_back(CaptureDevice{source.display_name(), source.name == defaults->default_source,
                                            is_virtual_device(source.traits)});
          }
          return devices;
        });
  }

  Result<std::string> default_output_name() override {
    return with_server<std::string>([](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<std::string> {
      auto sink = query_default_sink(*loop, context);
      if (!sink) return sink.error();
      if (!*sink) return Error("PulseAudio has no default sink");
      return (*sink)->display_name();
    });
  }

  Result<std::unique_ptr<CaptureStream>> open_input(const std::string& name, CaptureSink& sink) override {
    // Finding the microphone means listing them, which needs the server.
    return with_server<std::unique_ptr<CaptureStream>>(
        "could not enumerate microphones",
        [&](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<std::unique_ptr<CaptureStream>> {
          auto sources = query_devices(*loop, context, DeviceKind::source);
          if (!sources) return Error("could not enumerate microphones", sources.error());
          const auto found = std::find_if(sources->begin(), sources->end(),
                                          [&](const DeviceInfo& source) { return source.display_name() == name; });
          if (found == sources->end()) return Error("microphone not found: " + name);
          RecordOptions options;
          options.source = found->name;
          options.sample_format =
              pa_sample_spec{PA_SAMPLE_FLOAT32NE, found->sample_spec.rate, found->sample_spec.channels};
          if (pa_sample_spec_valid(&options.sample_format) == 0) {
            return Error("PulseAudio cannot record " + std::to_string(options.sample_format.channels) +
                         " channels at " + std::to_string(options.sample_format.rate) + " Hz");
          }
          // The source's own channel layout when it fits, so the server does not remix.
          if (found->channel_map.channels == options.sample_format.channels &&
              pa_channel_map_valid(&found->channel_map) != 0) {
            options.map = found->channel_map;
          } else {
            pa_channel_map_init_extend(&options.map, options.sample_format.channels, PA_CHANNEL_MAP_DEFAULT);
          }
          options.media_name = "tesk microphone";
          options.movable = false;
          auto stream =
              std::make_unique<PulseStream>(loop, sink, options.sample_format.channels, options.sample_format.rate);
          if (auto opened = stream->open(context, std::move(options)); !opened) return opened.error();
          return std::unique_ptr<CaptureStream>(std::move(stream));
        });
  }

  Result<std::unique_ptr<CaptureStream>> open_system_audio(CaptureSink& sink) override {
    return with_server<std::unique_ptr<CaptureStream>>(
        [&](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<std::unique_ptr<CaptureStream>> {
          auto output = query_default_sink(*loop, context);
          if (!output) return output.error();
          if (!*output || (*output)->monitor_source.empty()) return Error("PulseAudio has no default sink to record");
          RecordOptions options;
          options.source = (*output)->monitor_source;
          // The sink's own channels, which tesk averages to mono itself: the server's downmix
          // differs between servers (PipeWire's sums at -3 dB per channel and clips a loud far side).
          options.sample_format =
              pa_sample_spec{PA_SAMPLE_FLOAT32NE, (*output)->sample_spec.rate, (*output)->sample_spec.channels};
          if (pa_sample_spec_valid(&options.sample_format) == 0) {
            return Error("PulseAudio cannot record " + std::to_string(options.sample_format.channels) +
                         " channels at " + std::to_string(options.sample_format.rate) + " Hz");
          }
          if ((*output)->channel_map.channels == options.sample_format.channels &&
              pa_channel_map_valid(&(*output)->channel_map) != 0) {
            options.map = (*output)->channel_map;
          } else {
            pa_channel_map_init_extend(&options.map, options.sample_format.channels, PA_CHANNEL_MAP_DEFAULT);
          }
          options.media_name = "tesk system audio";
          options.movable = true;
          auto stream =
              std::make_unique<PulseStream>(loop, sink, options.sample_format.channels, options.sample_format.rate);
          if (auto opened = stream->open(context, std::move(options)); !opened) return opened.error();
          // Followed to each new default sink until it closes (both under the loop lock).
          system_streams_.insert(stream.get());
          stream->set_on_close([this](PulseStream* closed) { system_streams_.erase(closed); });
          return std::unique_ptr<CaptureStream>(std::move(stream));
        });
  }

 private:
  // Runs `use` with the loop locked and the server connected; the connection's error when the
  // server cannot be reached.
  template <class T, class Use>
  Result<T> with_server(Use&& use) {
    auto loop = connection_.loop();
    if (!loop) return loop.error();
    const LoopLock lock(**loop);
    auto context = connection_.connect(**loop);
    if (!context) return context.error();
    return use(*loop, context->get());
  }
  // The same, with the connection's error as the cause of `unreachable`.
  template <class T, class Use>
  Result<T> with_server(const char* unreachable, Use&& use) {
    auto loop = connection_.loop();
    if (!loop) return Error(unreachable, loop.error());
    const LoopLock lock(**loop);
    auto context = connection_.connect(**loop);
    if (!context) return Error(unreachable, context.error());
    return use(*loop, context->get());
  }

  // Loop thread, lock held: a sink or the server's defaults changed.
  void on_server_change(pa_context* context, pa_subscription_event_type_t event) {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (system_streams_.empty()) return;
    // Cannot wait on the loop thread: ask, and act in the answers' callbacks.
    const OperationPtr asked(pa_context_get_server_info(context, &PulseCapture::on_defaults, this));
  }

  static void on_defaults(pa_context* context, const pa_server_info* info, void* self) {
    if (info == nullptr || info->default_sink_name == nullptr) return;
    const OperationPtr asked(
        pa_context_get_sink_info_by_name(context, info->default_sink_name, &PulseCapture::on_default_sink, self));
  }

  static void on_default_sink(pa_context* context, const pa_sink_info* info, int eol, void* self) {
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
    const std::string monitor = info->monitor_source_name;
    for (PulseStream* stream : static_cast<PulseCapture*>(self)->system_streams_) {
      if (stream->record_stream().wanted_source() != monitor) stream->record_stream().move_to(context, monitor);
    }
  }

  Connection connection_;
  std::set<PulseStream*> system_streams_;  // guarded by the loop lock
};

}  // namespace

std::unique_ptr<CaptureBackend> make_pulse_capture(std::optional<std::string> server) {
  return std::make_unique<PulseCapture>(std::move(server));
}

}  // namespace tesk::platform::pulse
