#pragma once
// What the registry tells of PipeWire's nodes, read the way tesk needs it: which nodes are
// inputs, the names people see, which are virtual and which is the default. Pure functions over
// property sets; no server is involved.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_backend.h"
#include "platform/device_traits.h"

namespace tesk::platform::pipewire {

using Properties = std::map<std::string, std::string, std::less<>>;

// One node of the graph as the backend keeps it.
struct NodeInfo {
  std::uint32_t id = 0;
  Properties props;                // the registry's, completed by the node's own info
  std::uint32_t output_ports = 0;  // capture ports, monitors left out
  std::uint32_t monitor_ports = 0;
};

enum class NodeRole : std::uint8_t { other, source, sink };

// Audio/Source and Audio/Source/Virtual are sources; Audio/Sink a sink (recorded through its
// monitor); anything else (streams, video, MIDI, drivers) is neither.
NodeRole node_role(const Properties& props);

// The name people see: node.description, else node.nick, else node.name.
std::string node_display_name(const Properties& props);
// A sink's monitor as listed among the inputs, named as PipeWire's PulseAudio server names it.
std::string monitor_display_name(const Properties& sink);
// The node's traits for the shared virtual-device rules.
DeviceTraits node_traits(const Properties& props, bool monitor);

// The node name in a "default" metadata value: {"name":"alsa_input.usb-…"}. Nothing when the
// value names none.
std::optional<std::string> metadata_node_name(std::string_view json);

// One input: a source node, or a sink's monitor.
struct InputNode {
  CaptureDevice device;
  const NodeInfo* node = nullptr;
  bool monitor = false;
};

// Every input among `nodes` (in registry order): each source, and each sink's monitor at the
// sink's place. `default_source` is the node name the default metadata gives, empty for none.
std::vector<InputNode> list_inputs(const std::vector<const NodeInfo*>& nodes, std::string_view default_source);

// The node's channel count: audio.channels, else its capture (or monitor) ports; 0 when neither
// says.
std::uint16_t node_channels(const NodeInfo& node, bool monitor);
// The channel positions in `audio_position` ("FL,FR", "[ FL FR ]") as SPA channel ids; empty
// when the count is not `channels` or a name is unknown.
std::vector<std::uint32_t> channel_positions(std::string_view audio_position, std::uint16_t channels);
// An unsigned decimal number, nothing when `text` is anything else.
std::optional<std::uint32_t> parse_number(std::string_view text);
// An unsigned number property, nothing when absent or not a number.
std::optional<std::uint32_t> number_property(const Properties& props, std::string_view key);

}  // namespace tesk::platform::pipewire
