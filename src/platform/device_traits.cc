#include "platform/device_traits.h"

namespace tesk::platform {

bool is_virtual_device(const DeviceTraits& traits) {
  // Software devices first: a filter or monitor may copy properties of the hardware it sits on.
  if (traits.is_monitor || traits.virtual_class || traits.device_class == "monitor" ||
      traits.device_class == "abstract" || traits.device_class == "filter") {
    return true;
  }
  if (!traits.bus.empty()) return false;
  // No bus reported: Bluetooth stacks and sound cards still identify themselves.
  if (traits.api.starts_with("bluez")) return false;
  return !(traits.hardware_flag || traits.device_class == "sound" || traits.api == "alsa");
}

}  // namespace tesk::platform
