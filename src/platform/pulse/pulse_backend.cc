// The PulseAudio / PipeWire backend (TESK_AUDIO=pulse or unset): sources and sinks as the
// device catalogue, sources as the stream layer's microphones, and the default sink's monitor
// as the system-audio tap. Every call asks the server afresh through one shared connection,
// made on first use and remade after the server went away.

#include "platform/pulse/pulse_backend.h"

#include <optional>
#include <utility>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_input_stream.h"
#include "platform/pulse/pulse_mapping.h"
#include "platform/pulse/pulse_query.h"
#include "platform/pulse/pulse_tap.h"

namespace tesk::platform {
namespace pulse {
namespace {

// Property calls name a device by a numeric AudioObjectID and answer with a status; stream calls
// name a source by its server name and answer with an Error that carries a reason. Both kinds pass
// a lambda to with_server or with_server_result, which runs it under the loop lock before
// returning, so the lambdas may capture the caller's arguments by reference.
class PulseBackend final : public AudioBackend {
 public:
  // The callback reaches taps_, which is constructed after connection_. That works because nothing
  // connects here: the first call does, and by then both members exist.
  explicit PulseBackend(std::optional<std::string> server)
      : connection_(std::move(server),
                    [this](pa_context* context, pa_subscription_event_type_t event) {
                      taps_.on_server_change(context, event);
                    }),
        taps_(connection_) {}

  // Members are destroyed in reverse order, taps_ first, so a notice arriving between the two
  // destructions would otherwise call into a dead object.
  ~PulseBackend() override {
    // First silence the server's notices, which reach into taps_.
    connection_.shutdown();
  }

  // The connection's callback holds `this`, so the object has to stay at one address; deleting the
  // copies rules out moves as well.
  PulseBackend(const PulseBackend&) = delete;
  PulseBackend& operator=(const PulseBackend&) = delete;

  // ---- device properties ----

  StatusOr<AudioObjectID> default_input_device() override { return default_device(DeviceKind::source); }
  StatusOr<AudioObjectID> default_output_device() override { return default_device(DeviceKind::sink); }

  StatusOr<std::vector<AudioObjectID>> device_ids() override {
    return with_server<std::vector<AudioObjectID>>(
        [](Loop& loop, pa_context* context) -> StatusOr<std::vector<AudioObjectID>> {
          std::vector<AudioObjectID> ids;
          for (const DeviceKind kind : {DeviceKind::source, DeviceKind::sink}) {
            auto devices = query_devices(loop, context, kind);
            // A failed query for either kind drops the whole list, so a caller never takes the
            // sources alone for the full catalogue.
            if (!devices) return {};
            for (const DeviceInfo& device : *devices) {
              // A device whose index has no object id is left out, and the others are still
              // listed.
              if (const auto id = object_id(object_kind(kind), device.index)) ids.push_back(*id);
            }
          }
          return {kAudioHardwareNoError, std::move(ids)};
        });
  }

  StatusOr<std::vector<std::uint32_t>> input_stream_channels(AudioObjectID device) override {
    return with_server<std::vector<std::uint32_t>>(
        [device](Loop& loop, pa_context* context) -> StatusOr<std::vector<std::uint32_t>> {
          auto found = device_by_id(loop, context, device);
          if (!found.ok()) return {found.status, {}};
          // A sink exists but records nothing, so it gives success with an empty list rather than
          // an error.
          if (found.value.kind == DeviceKind::sink) return {kAudioHardwareNoError, {}};
          // The inner braces build a list of one element: a stereo source gives {2}, one stream of
          // two channels, not two streams.
          return {kAudioHardwareNoError, {found.value.sample_spec.channels}};
        });
  }

  StatusOr<std::string> device_name(AudioObjectID device) override {
    return with_server<std::string>([device](Loop& loop, pa_context* context) -> StatusOr<std::string> {
      auto found = device_by_id(loop, context, device);
      if (!found.ok()) return {found.status, {}};
      return {kAudioHardwareNoError, found.value.display_name()};
    });
  }

  StatusOr<std::uint32_t> transport_type(AudioObjectID device) override {
    return with_server<std::uint32_t>([device](Loop& loop, pa_context* context) -> StatusOr<std::uint32_t> {
      auto found = device_by_id(loop, context, device);
      if (!found.ok()) return {found.status, 0};
      return {kAudioHardwareNoError, transport_type_for(found.value.traits)};
    });
  }

  // ---- the stream layer: sources, keyed by their server name ----

  Result<std::vector<StreamDeviceId>> stream_devices() override {
    return with_server_result<std::vector<StreamDeviceId>>(
        [](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<std::vector<StreamDeviceId>> {
          auto sources = query_devices(*loop, context, DeviceKind::source);
          if (!sources) return sources.error();
          std::vector<StreamDeviceId> ids;
          ids.reserve(sources->size());
          for (auto& source : *sources) ids.push_back(StreamDeviceId{std::move(source.name)});
          return ids;
        });
  }

  // False covers both a source the server does not know and a server that cannot be reached; the
  // reason is dropped.
  bool supports_input(const StreamDeviceId& device) override {
    const auto found = with_server_result<DeviceInfo>(
        [&device](const std::shared_ptr<Loop>& loop, pa_context* context) { return source(*loop, context, device); });
    return found.ok();
  }

  Result<std::string> stream_device_name(const StreamDeviceId& device) override {
    return with_server_result<std::string>(
        [&device](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<std::string> {
          auto found = source(*loop, context, device);
          if (!found) return found.error();
          return found->display_name();
        });
  }

  Result<StreamConfig> default_input_config(const StreamDeviceId& device) override {
    return with_server_result<StreamConfig>(
        [&device](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<StreamConfig> {
          auto found = source(*loop, context, device);
          if (!found) return found.error();
          StreamConfig config;
          config.channels = found->sample_spec.channels;
          config.sample_rate = found->sample_spec.rate;
          // Channels and rate are the source's own, while the format goes through two mappings:
          // the server's format to a SampleFormat, then that to the one used for capture.
          config.format = capture_sample_format(native_sample_format(found->sample_spec.format));
          return config;
        });
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamDeviceId& device, const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override {
    return with_server_result<std::unique_ptr<InputStream>>(
        [&](const std::shared_ptr<Loop>& loop, pa_context* context) -> Result<std::unique_ptr<InputStream>> {
          auto found = source(*loop, context, device);
          if (!found) return found.error();
          // The stream is given the shared loop itself, which is why with_server_result hands its
          // lambda the shared_ptr where with_server passes a plain Loop&. The callbacks are moved
          // on only after the source has been found.
          return open_input_stream(loop, context, *found, config, std::move(on_data), std::move(on_error));
        });
  }

  // ---- process tap and aggregate device ----

  TapHardware& tap() override { return taps_; }

 private:
  static ObjectKind object_kind(DeviceKind kind) {
    return kind == DeviceKind::source ? ObjectKind::source : ObjectKind::sink;
  }

  // Runs `read` with the loop locked and the server connected; an unspecified-error status when
  // the server cannot be reached.
  template <class T, class Read>
  StatusOr<T> with_server(Read&& read) {
    auto loop = connection_.loop();
    if (!loop) return {};
    // Declared before `context`, so it is released after it: connecting, reading and letting go of
    // the context all happen under the lock, and the result is complete before the loop is
    // unlocked.
    const LoopLock lock(**loop);
    auto context = connection_.connect(**loop);
    if (!context) return {};
    return read(**loop, context->get());
  }

  // As with_server, for the stream layer: failures are errors with their reason.
  template <class T, class Use>
  Result<T> with_server_result(Use&& use) {
    auto loop = connection_.loop();
    if (!loop) return loop.error();
    const LoopLock lock(**loop);
    auto context = connection_.connect(**loop);
    if (!context) return context.error();
    return use(*loop, context->get());
  }

  // The source or sink `id` names, or the status saying why there is none.
  static StatusOr<DeviceInfo> device_by_id(Loop& loop, pa_context* context, AudioObjectID id) {
    // The id alone carries the kind and the server's index. One that does not decode, or that
    // names some other kind of object, is refused before the server is asked.
    const auto ref = decode_object_id(id);
    if (!ref || (ref->kind != ObjectKind::source && ref->kind != ObjectKind::sink)) {
      return {kAudioHardwareBadObjectError, {}};
    }
    const DeviceKind kind = ref->kind == ObjectKind::source ? DeviceKind::source : DeviceKind::sink;
    auto found = query_device(loop, context, kind, ref->index);
    // Two failures are kept apart: an empty outer result means the query failed and gives the
    // unspecified error, while an empty inner one means the server answered that no such device
    // exists, a bad object.
    if (!found) return {};
    if (!*found) return {kAudioHardwareBadObjectError, {}};
    return {kAudioHardwareNoError, std::move(**found)};
  }

  static Result<DeviceInfo> source(Loop& loop, pa_context* context, const StreamDeviceId& device) {
    auto found = query_device(loop, context, DeviceKind::source, device.key);
    if (!found) return found.error();
    // The server answered but knows no such source, so the message names the key; a failed query
    // keeps its own error above.
    if (!*found) return Error("no PulseAudio source named " + device.key);
    return std::move(**found);
  }

  // Takes two queries, because the server reports its default by name while the caller needs an id
  // made from the index.
  StatusOr<AudioObjectID> default_device(DeviceKind kind) {
    return with_server<AudioObjectID>([kind](Loop& loop, pa_context* context) -> StatusOr<AudioObjectID> {
      auto defaults = query_defaults(loop, context);
      if (!defaults) return {};
      const std::string& name = kind == DeviceKind::source ? defaults->default_source : defaults->default_sink;
      // No default set is a bad device, distinct from the unspecified error of a failed query.
      if (name.empty()) return {kAudioHardwareBadDeviceError, 0};
      auto found = query_device(loop, context, kind, name);
      if (!found) return {};
      // The default can vanish between the two queries; its name then finds nothing and counts as
      // no default.
      if (!*found) return {kAudioHardwareBadDeviceError, 0};
      const auto id = object_id(object_kind(kind), (*found)->index);
      if (!id) return {};
      return {kAudioHardwareNoError, *id};
    });
  }

  Connection connection_;
  TapObjects taps_;  // after connection_: destroyed before it, while the loop still runs
};

}  // namespace

// Neither factory contacts the server, so an unreachable one shows up as a failure of the first
// call, not here.
std::unique_ptr<AudioBackend> make_backend_for_server(std::string server) {
  return std::make_unique<PulseBackend>(std::move(server));
}

// With no server named, the choice is left to the connection.
std::unique_ptr<AudioBackend> make_default_backend() { return std::make_unique<PulseBackend>(std::nullopt); }

}  // namespace pulse

}  // namespace tesk::platform
