#include "devices/catalogue.h"

#include <algorithm>

#include "platform/audio_backend.h"

namespace tesk::devices {
namespace {

constexpr std::string_view kUnknownOutput = "Unknown output";

bool is_virtual_transport(std::uint32_t transport) {
  return transport == platform::kAudioDeviceTransportTypeVirtual ||
         transport == platform::kAudioDeviceTransportTypeAggregate;
}

}  // namespace

std::vector<InputDevice> list_inputs(platform::AudioBackend& hw) {
  const auto default_input = hw.default_input_device();
  const auto ids = hw.device_ids();
  if (!ids.ok()) return {};

  std::vector<InputDevice> inputs;
  for (const platform::AudioObjectID id : ids.value) {
    const auto channels = hw.input_stream_channels(id);
    if (!channels.ok() || std::none_of(channels.value.begin(), channels.value.end(), [](auto c) { return c > 0; })) {
      continue;
    }
    auto name = hw.device_name(id);
    if (!name.ok()) continue;
    const auto transport = hw.transport_type(id);
    InputDevice device;
    device.is_default = default_input.ok() && default_input.value == id;
    device.is_virtual = (transport.ok() && is_virtual_transport(transport.value)) || looks_virtual(name.value);
    device.name = std::move(name.value);
    inputs.push_back(std::move(device));
  }
  return inputs;
}

std::optional<InputDevice> automatic_mic(platform::AudioBackend& hardware) {
  const auto inputs = list_inputs(hardware);
  auto it = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return d.is_default && !d.is_virtual; });
  if (it == inputs.end()) {
    it = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return !d.is_virtual; });
  }
  if (it == inputs.end()) return std::nullopt;
  return *it;
}

std::optional<InputDevice> resolve_mic(platform::AudioBackend& hardware, const std::optional<std::string>& name) {
  if (!name) return automatic_mic(hardware);
  const auto inputs = list_inputs(hardware);
  const auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& d) { return d.name == *name; });
  if (it == inputs.end()) return std::nullopt;
  return *it;
}

std::string default_output_name(platform::AudioBackend& hw) {
  const auto id = hw.default_output_device();
  if (!id.ok()) return std::string(kUnknownOutput);
  auto name = hw.device_name(id.value);
  if (!name.ok()) return std::string(kUnknownOutput);
  return std::move(name.value);
}

}  // namespace tesk::devices
