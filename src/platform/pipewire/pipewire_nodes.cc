/*
 * Turns the property sets gathered from the graph into the list of inputs tesk shows and the
 * format facts a capture needs. node_role() sorts nodes by media class, and list_inputs() builds
 * on it, adding display names, virtual-device traits and the default mark. The default's name
 * comes from metadata_node_name(), which reads the small JSON object the session manager stores.
 * Missing or malformed text leads to an empty result instead of an error, so callers must handle
 * "not known".
 */
#include "platform/pipewire/pipewire_nodes.h"

#include <spa/debug/types.h>
#include <spa/param/audio/type-info.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tesk::platform::pipewire {
namespace {

// An absent key and an empty value look the same to callers. The view points into the map and is
// valid while that entry is unchanged.
std::string_view property(const Properties& props, std::string_view key) {
  const auto found = props.find(key);
  return found == props.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace

NodeRole node_role(const Properties& props) {
  const std::string_view media_class = property(props, "media.class");
  if (media_class == "Audio/Source" || media_class == "Audio/Source/Virtual") return NodeRole::source;
  if (media_class == "Audio/Sink") return NodeRole::sink;
  return NodeRole::other;
}

std::string node_display_name(const Properties& props) {
  for (const std::string_view key : {"node.description", "node.nick", "node.name"}) {
    // An empty value is passed over like a missing one, so a blank description falls back to the
    // nick.
    if (const std::string_view value = property(props, key); !value.empty()) return std::string(value);
  }
  return {};
}

std::string monitor_display_name(const Properties& sink) { return "Monitor of " + node_display_name(sink); }

DeviceTraits node_traits(const Properties& props, bool monitor) {
  DeviceTraits traits;
  traits.is_monitor = monitor;
  // A node made by a device (a sound card's, a Bluetooth headset's) stands for hardware, as
  // PipeWire's PulseAudio server flags it.
  traits.hardware_flag = !property(props, "device.id").empty();
  traits.bus = property(props, "device.bus");
  traits.device_class = property(props, "device.class");
  traits.api = property(props, "device.api");
  traits.virtual_class = property(props, "media.class") == "Audio/Source/Virtual";
  return traits;
}

// Walks the object's key and value pairs until "name" turns up. The value of any other key is read
// too, which moves the parser on to the next key.
std::optional<std::string> metadata_node_name(std::string_view json) {
  spa_json outer;
  spa_json object;
  spa_json_init(&outer, json.data(), json.size());
  if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
  std::array<char, 512> key{};
  while (spa_json_get_string(&object, key.data(), key.size()) > 0) {
    const char* value = nullptr;
    const int length = spa_json_next(&object, &value);
    if (length <= 0) return std::nullopt;
    if (std::string_view(key.data()) != "name") continue;
    if (spa_json_is_container(value, length) != 0 || spa_json_is_null(value, length)) return std::nullopt;
    // Unquoting and unescaping never make the token longer, so its raw length plus a terminating
    // zero is enough. The token "mic" with its quotes is 5 bytes, the buffer 6, and the resize
    // below cuts the name to 3.
    std::string name(static_cast<std::size_t>(length) + 1, '\0');
    if (spa_json_parse_stringn(value, length, name.data(), static_cast<int>(name.size())) < 0) return std::nullopt;
    name.resize(std::string_view(name.c_str()).size());
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::vector<InputNode> list_inputs(const std::vector<const NodeInfo*>& nodes, std::string_view default_source) {
  std::vector<InputNode> inputs;
  for (const NodeInfo* node : nodes) {
    const NodeRole role = node_role(node->props);
    if (role == NodeRole::other) continue;
    const bool monitor = role == NodeRole::sink;
    // Compared with the default in both forms: for a sink named "out", a default of "out" matches
    // directly, and "out.monitor" matches after its last 8 characters, the length of ".monitor",
    // are cut off.
    const std::string_view name = property(node->props, "node.name");
    // A monitor is the default input when the default names its sink's monitor (or the sink).
    const bool is_default = !default_source.empty() &&
                            (default_source == name || (monitor && default_source.ends_with(".monitor") &&
                                                        default_source.substr(0, default_source.size() - 8) == name));
    InputNode input;
    input.device.name = monitor ? monitor_display_name(node->props) : node_display_name(node->props);
    input.device.is_default = is_default;
    input.device.is_virtual = is_virtual_device(node_traits(node->props, monitor));
    // Borrowed from the caller's list: an InputNode must not outlive the NodeInfo it points to.
    input.node = node;
    input.monitor = monitor;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::optional<std::uint32_t> number_property(const Properties& props, std::string_view key) {
  return parse_number(property(props, key));
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "48000" passes, while "48000Hz", "-1", an empty text and the
  // too large "4294967296" give nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint16_t node_channels(const NodeInfo& node, bool monitor) {
  if (const auto channels = number_property(node.props, "audio.channels"); channels && *channels > 0) {
    // Capped before the cast, so a huge property value cannot wrap to a small 16-bit count.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(*channels, SPA_AUDIO_MAX_CHANNELS));
  }
  return static_cast<std::uint16_t>(monitor ? node.monitor_ports : node.output_ports);
}

// Splits at brackets, commas, spaces and tabs, so "[ FL FR ]" and "FL,FR" both give two ids. It is
// all or nothing: a partial list would assign channels to the wrong positions.
std::vector<std::uint32_t> channel_positions(std::string_view audio_position, std::uint16_t channels) {
  std::vector<std::uint32_t> positions;
  std::size_t at = 0;
  while (at < audio_position.size()) {
    const std::size_t start = audio_position.find_first_not_of("[], \t", at);
    // Nothing but separators is left, such as the closing " ]".
    if (start == std::string_view::npos) break;
    // The last name may run to the end of the text, where the search finds no separator; the
    // minimum turns that into the text's size.
    const std::size_t end = std::min(audio_position.find_first_of("[], \t", start), audio_position.size());
    const std::string name(audio_position.substr(start, end - start));
    const std::uint32_t id = spa_debug_type_find_type_short(spa_type_audio_channel, name.c_str());
    if (id == SPA_ID_INVALID || id == SPA_AUDIO_CHANNEL_UNKNOWN) return {};
    positions.push_back(id);
    at = end;
  }
  // Two positions for a 6-channel node, for example, are discarded.
  if (positions.size() != channels) return {};
  return positions;
}

}  // namespace tesk::platform::pipewire
