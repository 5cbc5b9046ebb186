/*
 * Checks, without a PipeWire server, the functions that turn raw node properties and metadata into
 * what the capture backend works with. Hand-built NodeInfo values and plain strings go in, and the
 * results are compared with tables of expected values. The checks cover which nodes list_inputs()
 * offers and under what names, which node a default-device metadata value names, how many channels
 * a node has, and how a position string becomes channel ids. The tests share nothing but the
 * node() helper, so each stands alone and a new rule usually means one more table row.
 */
#include "platform/pipewire/pipewire_nodes.h"

#include <gtest/gtest.h>
#include <spa/param/audio/raw.h>

#include <optional>
#include <string>
#include <vector>

namespace tesk::platform::pipewire {
namespace {

// The port counts default to zero, so a case that depends on properties alone can leave them out.
NodeInfo node(std::uint32_t id, Properties props, std::uint32_t output_ports = 0, std::uint32_t monitor_ports = 0) {
  return NodeInfo{id, std::move(props), output_ports, monitor_ports};
}

TEST(PipeWireNodes, InputsAreSourcesAndMonitorsInRegistryOrderWithNamesDefaultsAndVirtualFlags) {
  const std::vector<NodeInfo> nodes = {
      node(30, {{"media.class", "Audio/Sink"},
                {"node.name", "alsa_output.pci"},
                {"node.description", "Speakers"},
                {"device.id", "40"},
                {"device.bus", "pci"}}),
      node(31, {{"media.class", "Audio/Source"},
                {"node.name", "alsa_input.usb"},
                {"node.description", "USB Headset"},
                {"device.id", "41"},
                {"device.bus", "usb"},
                {"device.api", "alsa"}}),
      // Not inputs: a playback stream, a video source, a driver without a class.
      node(32, {{"media.class", "Stream/Output/Audio"}, {"node.name", "firefox"}}),
      node(33, {{"media.class", "Video/Source"}, {"node.name", "v4l2_input"}}),
      node(34, {{"node.name", "Dummy-Driver"}}),
      // No description: the nick, then the name.
      node(35, {{"media.class", "Audio/Source"},
                {"node.name", "bluez_input.headset"},
                {"node.nick", "Headset"},
                {"device.id", "42"},
                {"device.api", "bluez5"}}),
      node(36, {{"media.class", "Audio/Source"}, {"node.name", "echo-cancel-source"}, {"device.class", "filter"}}),
      node(37, {{"media.class", "Audio/Source/Virtual"},
                {"node.name", "mic"},
                {"node.description", "USB Microphone"},
                {"device.bus", "usb"}}),
      node(38, {{"media.class", "Audio/Sink"}, {"node.name", "null"}}),
      // Classed virtual with no bus: a loopback that copied its card's class.
      node(39, {{"media.class", "Audio/Source/Virtual"}, {"node.name", "loopback"}, {"device.class", "sound"}}),
  };
  // list_inputs() takes pointers, and its results point at nodes as well, so `nodes` has to stay
  // unchanged and alive for the whole test.
  std::vector<const NodeInfo*> pointers;
  for (const NodeInfo& n : nodes) pointers.push_back(&n);

  struct Case {
    std::string default_source;
    std::vector<CaptureDevice> expected;
  };
  // Names, order and virtual flags are the same whatever the default is, so a case supplies just
  // the seven default flags, in the order of the rows below.
  const auto devices = [](std::vector<bool> defaults) {
    return std::vector<CaptureDevice>{
        {"Monitor of Speakers", defaults[0], true},
        {"USB Headset", defaults[1], false},
        {"Headset", defaults[2], false},
        {"echo-cancel-source", defaults[3], true},
        {"USB Microphone", defaults[4], false},  // classed virtual, but on a bus
        {"Monitor of null", defaults[5], true},
        {"loopback", defaults[6], true},
    };
  };
  // A sink's monitor is the default under either the sink's bare name or that name with ".monitor"
  // added. An empty or unmatched name marks no input, rather than falling back to the first.
  const std::vector<Case> cases = {
      {"alsa_input.usb", devices({false, true, false, false, false, false, false})},
      {"mic", devices({false, false, false, false, true, false, false})},
      {"alsa_output.pci.monitor", devices({true, false, false, false, false, false, false})},
      {"alsa_output.pci", devices({true, false, false, false, false, false, false})},
      {"", devices({false, false, false, false, false, false, false})},
      {"gone", devices({false, false, false, false, false, false, false})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("default: " + c.default_source);
    std::vector<CaptureDevice> listed;
    for (const InputNode& input : list_inputs(pointers, c.default_source)) listed.push_back(input.device);
    EXPECT_EQ(listed, c.expected);
  }
  // Seven of the ten nodes qualify. The first entry is the sink node 30 itself with `monitor` set:
  // a monitor has no node of its own.
  const auto inputs = list_inputs(pointers, "");
  ASSERT_EQ(inputs.size(), 7U);
  EXPECT_TRUE(inputs[0].monitor);
  EXPECT_EQ(inputs[0].node->id, 30U);
  EXPECT_FALSE(inputs[1].monitor);
}

TEST(PipeWireNodes, DefaultMetadataValuesNameANode) {
  // Only an object whose "name" is a non-empty string gives a node; a null, a nested object or a
  // bare string gives nothing.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"({"name":"alsa_input.usb-0d8c"})", "alsa_input.usb-0d8c"},
      {R"({ "name": "speakers" })", "speakers"},
      {R"({"other":1,"name":"mic"})", "mic"},
      {R"({"name":"with \"quotes\""})", "with \"quotes\""},
      {"{ name = mic }", "mic"},  // SPA's relaxed JSON, as written by hand with pw-metadata
      {R"({"name":""})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"name":{"nested":1}})", std::nullopt},
      {R"({"nick":"mic"})", std::nullopt},
      {R"("mic")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(metadata_node_name(json), expected) << json;
  }
}

TEST(PipeWireNodes, ChannelsComeFromThePropertiesElseThePorts) {
  struct Case {
    const char* what;
    NodeInfo node;
    bool monitor;
    std::uint16_t channels;
  };
  // A readable audio.channels wins over the ports: 2 against 6. Otherwise the direction picks the
  // count: with 1 output and 2 monitor ports a plain capture has 1 channel, and a sink's monitor
  // counts its monitor ports. Zero means unknown.
  const std::vector<Case> cases = {
      {"audio.channels", node(1, {{"audio.channels", "2"}}, 6, 6), false, 2},
      {"capture ports", node(1, {}, 1, 2), false, 1},
      {"a sink's monitor ports", node(1, {}, 0, 2), true, 2},
      {"unreadable audio.channels", node(1, {{"audio.channels", "stereo"}}, 4, 0), false, 4},
      {"nothing said", node(1, {}), false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(node_channels(c.node, c.monitor), c.channels) << c.what;
}

TEST(PipeWireNodes, ChannelPositionsAreReadByTheirShortNames) {
  using Positions = std::vector<std::uint32_t>;
  struct Case {
    const char* position;
    std::uint16_t channels;
    Positions expected;
  };
  // The result is all or nothing: a single unknown name, or a count other than the one asked for,
  // gives an empty list instead of a partial one.
  const std::vector<Case> cases = {
      {"FL,FR", 2, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}},
      {"[ FL FR ]", 2, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}},
      {"MONO", 1, {SPA_AUDIO_CHANNEL_MONO}},
      {"FL,FR,FC,LFE,RL,RR",
       6,
       {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
        SPA_AUDIO_CHANNEL_RR}},
      {"FL,FR", 1, {}},   // a count that does not match
      {"FL,XYZ", 2, {}},  // an unknown name
      {"", 2, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(channel_positions(c.position, c.channels), c.expected) << c.position;
}

}  // namespace
}  // namespace tesk::platform::pipewire
