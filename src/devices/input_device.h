#pragma once
// One entry of the input-device catalogue.

#include <string>

#include <nlohmann/json.hpp>

namespace tesk::devices {

struct InputDevice {
  std::string name;         // the device's name as the hardware reports it
  bool is_default = false;  // the current default input device
  bool is_virtual = false;  // a loopback, aggregate or routing device (by transport or by name)

  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// {"name": …, "is_default": …, "is_virtual": …}, as the IPC interface and the client show it.
inline nlohmann::json to_json(const InputDevice& device) {
  return nlohmann::json{{"name", device.name}, {"is_default", device.is_default}, {"is_virtual", device.is_virtual}};
}

}  // namespace tesk::devices
