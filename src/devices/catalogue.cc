/*
 * Lists the capture backend's inputs and chooses a microphone, by name or automatically. Each
 * lookup asks the backend afresh through read_inputs(); nothing is cached here. Some functions
 * return the backend's error, while others turn it into an empty result for callers that only need
 * a usable answer.
 */
#include "devices/catalogue.h"

#include <algorithm>

#include "data_store/messages.h"

namespace tesk::devices {
namespace {

constexpr std::string_view kUnknownOutput = "Unknown output";

// The default input if it is a real microphone, else the first real microphone.
std::optional<InputDevice> pick_automatic(const std::vector<InputDevice>& inputs) {
  // The whole list is searched for a real default before settling for list order: a virtual
  // default followed by real A and B gives A.
  auto it = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return d.is_default && !d.is_virtual; });
  if (it == inputs.end()) {
    it = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return !d.is_virtual; });
  }
  if (it == inputs.end()) return std::nullopt;
  return *it;
}

}  // namespace

Result<std::vector<InputDevice>> read_inputs(platform::CaptureBackend& backend) {
  // This error is passed on as it is; a failed listing below is wrapped in a message instead.
  if (Status usable = backend.usable(); !usable) return usable.error();
  auto devices = backend.input_devices();
  if (!devices) return Error(sound_server_unreachable_message(devices.error().chain()), devices.error());
  std::vector<InputDevice> inputs;
  inputs.reserve(devices->size());
  for (auto& device : *devices) {
    InputDevice input;
    input.is_default = device.is_default;
    // Must come before the next line, which moves the name away.
    input.is_virtual = device.is_virtual || looks_virtual(device.name);
    input.name = std::move(device.name);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::vector<InputDevice> list_inputs(platform::CaptureBackend& backend) {
  auto inputs = read_inputs(backend);
  if (!inputs) return {};
  return std::move(inputs).value();
}

std::optional<InputDevice> automatic_mic(platform::CaptureBackend& backend) {
  return pick_automatic(list_inputs(backend));
}

Result<std::optional<InputDevice>> find_mic(platform::CaptureBackend& backend, const std::optional<std::string>& name) {
  const auto inputs = read_inputs(backend);
  if (!inputs) return inputs.error();
  if (!name) return pick_automatic(*inputs);
  const auto it = std::find_if(inputs->begin(), inputs->end(), [&](const auto& d) { return d.name == *name; });
  // An unknown name is a success holding nothing, with no fallback to the automatic choice. A
  // virtual device can be found by name, and the first of equal names wins.
  if (it == inputs->end()) return std::optional<InputDevice>();
  return std::optional<InputDevice>(*it);
}

std::optional<InputDevice> resolve_mic(platform::CaptureBackend& backend, const std::optional<std::string>& name) {
  auto found = find_mic(backend, name);
  // Merges a backend failure with "not found"; find_mic() keeps them apart.
  if (!found) return std::nullopt;
  return std::move(found).value();
}

Result<nlohmann::json> inputs_json(platform::CaptureBackend& backend) {
  const auto inputs = read_inputs(backend);
  if (!inputs) return inputs.error();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& device : *inputs) list.push_back(to_json(device));
  return list;
}

std::string default_output_name(platform::CaptureBackend& backend) {
  auto name = backend.default_output_name();
  if (!name) return std::string(kUnknownOutput);
  return std::move(*name);
}

}  // namespace tesk::devices
