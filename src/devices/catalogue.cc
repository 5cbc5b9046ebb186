#include "devices/catalogue.h"

#include <algorithm>

namespace tesk::devices {
namespace {

constexpr std::string_view kUnknownOutput = "Unknown output";

}  // namespace

std::vector<InputDevice> list_inputs(platform::CaptureBackend& backend) {
  auto devices = backend.input_devices();
  if (!devices) return {};
  std::vector<InputDevice> inputs;
  inputs.reserve(devices->size());
  for (auto& device : *devices) {
    InputDevice input;
    input.is_default = device.is_default;
    input.is_virtual = device.is_virtual || looks_virtual(device.name);
    input.name = std::move(device.name);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::optional<InputDevice> automatic_mic(platform::CaptureBackend& backend) {
  const auto inputs = list_inputs(backend);
  auto it = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return d.is_default && !d.is_virtual; });
  if (it == inputs.end()) {
    it = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return !d.is_virtual; });
  }
  if (it == inputs.end()) return std::nullopt;
  return *it;
}

std::optional<InputDevice> resolve_mic(platform::CaptureBackend& backend, const std::optional<std::string>& name) {
  if (!name) return automatic_mic(backend);
  const auto inputs = list_inputs(backend);
  const auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& d) { return d.name == *name; });
  if (it == inputs.end()) return std::nullopt;
  return *it;
}

std::string default_output_name(platform::CaptureBackend& backend) {
  auto name = backend.default_output_name();
  if (!name) return std::string(kUnknownOutput);
  return std::move(*name);
}

}  // namespace tesk::devices
