// Every call asks the server through one shared connection (pipewire_core.h), made on first use
// and remade after the server went away; the registry keeps what it knows current and each call
// syncs with the server first. Streams are pw_streams in 32-bit float (pipewire_stream.h).

#include "platform/pipewire/pipewire_capture.h"

#include <spa/param/audio/raw.h>

#include <algorithm>
#include <utility>

#include "platform/pipewire/pipewire_core.h"
#include "platform/pipewire/pipewire_loop.h"
#include "platform/pipewire/pipewire_nodes.h"
#include "platform/pipewire/pipewire_stream.h"

namespace tesk::platform::pipewire {
namespace {

// The channel layout to ask for: the node's own, else the usual one for mono and stereo, else
// none (the channels pass through in order).
std::vector<std::uint32_t> positions_for(const NodeInfo& node, std::uint16_t channels) {
  const auto declared = node.props.find("audio.position");
  if (declared != node.props.end()) {
    auto positions = channel_positions(declared->second, channels);
    if (!positions.empty()) return positions;
  }
  if (channels == 1) return {SPA_AUDIO_CHANNEL_MONO};
  if (channels == 2) return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
  return {};
}

const NodeInfo* default_sink(const Core& core) {
  const std::string name = core.default_node("default.audio.sink");
  if (name.empty()) return nullptr;
  for (const NodeInfo* node : core.nodes()) {
    const auto found = node->props.find("node.name");
    if (node_role(node->props) == NodeRole::sink && found != node->props.end() && found->second == name) return node;
  }
  return nullptr;
}

class PipeWireCapture final : public CaptureBackend {
 public:
  PipeWireCapture() = default;
  ~PipeWireCapture() override { connection_.shutdown(); }
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  Result<std::vector<CaptureDevice>> input_devices() override {
    return with_server<std::vector<CaptureDevice>>(
        [](const std::shared_ptr<Loop>&, const std::shared_ptr<Core>& core) -> Result<std::vector<CaptureDevice>> {
          std::vector<CaptureDevice> devices;
          for (InputNode& input : list_inputs(core->nodes(), core->default_node("default.audio.source"))) {
            devices.push_back(std::move(input.device));
          }
          return devices;
        });
  }

  Result<std::string> default_output_name() override {
    return with_server<std::string>(
        [](const std::shared_ptr<Loop>&, const std::shared_ptr<Core>& core) -> Result<std::string> {
          const NodeInfo* sink = default_sink(*core);
          if (sink == nullptr) return Error("PipeWire has no default sink");
          return node_display_name(sink->props);
        });
  }

  Result<std::unique_ptr<CaptureStream>> open_input(const std::string& name, CaptureSink& sink) override {
    // Finding the microphone means listing them, which needs the server.
    return with_server<std::unique_ptr<CaptureStream>>(
        "could not enumerate microphones",
        [&](const std::shared_ptr<Loop>& loop,
            const std::shared_ptr<Core>& core) -> Result<std::unique_ptr<CaptureStream>> {
          const auto inputs = list_inputs(core->nodes(), "");
          const auto found = std::find_if(inputs.begin(), inputs.end(),
                                          [&](const InputNode& input) { return input.device.name == name; });
          if (found == inputs.end()) return Error("microphone not found: " + name);
          const NodeInfo& node = *found->node;
          const auto node_name = node.props.find("node.name");
          if (node_name == node.props.end()) return Error("PipeWire gives no node name for " + name);
          StreamOptions options;
          options.target = node_name->second;
          options.target_id = node.id;
          options.monitor = found->monitor;
          options.channels = node_channels(node, found->monitor);
          if (options.channels == 0) return Error("PipeWire does not tell how many channels " + name + " has");
          options.rate = core->graph_rate();
          options.positions = positions_for(node, options.channels);
          options.media_name = "tesk microphone";
          options.node_name = "tesk-microphone";
          options.removed_reason = "the microphone was removed";
          auto stream = PipeWireStream::open(loop, core, sink, std::move(options));
          if (!stream) return stream.error();
          return std::unique_ptr<CaptureStream>(std::move(stream).value());
        });
  }

  Result<std::unique_ptr<CaptureStream>> open_system_audio(CaptureSink& sink) override {
    return with_server<std::unique_ptr<CaptureStream>>(
        [&](const std::shared_ptr<Loop>& loop,
            const std::shared_ptr<Core>& core) -> Result<std::unique_ptr<CaptureStream>> {
          const NodeInfo* output = default_sink(*core);
          if (output == nullptr) return Error("PipeWire has no default sink to record");
          StreamOptions options;
          // No target: the session manager links the stream to the default sink's monitor and
          // moves it when the default changes.
          options.monitor = true;
          options.channels = node_channels(*output, true);
          if (options.channels == 0) return Error("PipeWire does not tell how many channels the default sink has");
          options.rate = core->graph_rate();
          options.positions = positions_for(*output, options.channels);
          options.media_name = "tesk system audio";
          options.node_name = "tesk-system-audio";
          auto stream = PipeWireStream::open(loop, core, sink, std::move(options));
          if (!stream) return stream.error();
          return std::unique_ptr<CaptureStream>(std::move(stream).value());
        });
  }

 private:
  // Runs `use` with the loop locked and the server connected and synced; the connection's error
  // when the server cannot be reached.
  template <class T, class Use>
  Result<T> with_server(Use&& use) {
    auto loop = connection_.loop();
    if (!loop) return loop.error();
    const LoopLock lock(**loop);
    auto core = connection_.connect(*loop);
    if (!core) return core.error();
    return use(*loop, *core);
  }
  // The same, with the connection's error as the cause of `unreachable`.
  template <class T, class Use>
  Result<T> with_server(const char* unreachable, Use&& use) {
    auto loop = connection_.loop();
    if (!loop) return Error(unreachable, loop.error());
    const LoopLock lock(**loop);
    auto core = connection_.connect(*loop);
    if (!core) return Error(unreachable, core.error());
    return use(*loop, *core);
  }

  Connection connection_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_pipewire_capture() { return std::make_unique<PipeWireCapture>(); }

}  // namespace tesk::platform::pipewire
