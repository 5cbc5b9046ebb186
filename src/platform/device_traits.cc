#include "platform/device_traits.h"

namespace tesk::platform {

bool is_virtual_device(const DeviceTraits& traits) {
  // Software devices first: a filter or monitor may copy properties of the hardware it sits on.
  if (traits.is_monitor || traits.device_class == "monitor" || traits.device_class == "abstract" ||
      traits.device_class == "filter") {
    return true;
  }
  // A device on a bus has hardware behind it, even where the server classes it virtual (a
  // virtual source standing in for a USB microphone, as the PulseAudio backend sees it too).
  if (!traits.bus.empty()) return false;
  if (traits.virtual_class) return true;
  // No bus reported: Bluetooth stacks and sound cards still identify themselves.
  if (traits.api.starts_with("bluez")) return false;
  return !(traits.hardware_flag || traits.device_class == "sound" || traits.api == "alsa");
}

}  // namespace tesk::platform
