#pragma once
// What the server tells of a source or sink that says whether a microphone sits behind it.
// Pure functions; no server is involved.

#include <string>

namespace tesk::platform::pulse {

struct DeviceTraits {
  bool is_monitor = false;     // a source that mirrors a sink (monitor_of_sink set)
  bool hardware_flag = false;  // PA_SOURCE_HARDWARE / PA_SINK_HARDWARE
  std::string bus;             // "device.bus": "usb", "pci", "bluetooth", …
  std::string device_class;    // "device.class": "sound", "monitor", "abstract", "filter", …
  std::string api;             // "device.api": "alsa", "bluez5", …
};

// True for monitors and devices with no hardware behind them (null sinks, remap, loopback,
// combine, echo-cancel…); false for anything on a bus, a sound card or a Bluetooth stack.
bool is_virtual_device(const DeviceTraits& traits);

}  // namespace tesk::platform::pulse
