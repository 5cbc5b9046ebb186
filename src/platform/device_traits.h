#pragma once
// What a sound system tells of an input or output device that says whether a microphone sits
// behind it: the rules every Linux backend (PulseAudio, PipeWire) judges its devices by, so a
// device is virtual or not whichever backend lists it. Pure functions; no server is involved.

#include <string>

namespace tesk::platform {

struct DeviceTraits {
  bool is_monitor = false;     // a source that mirrors a sink
  bool hardware_flag = false;  // the server marks it as hardware (PulseAudio's HARDWARE flag)
  std::string bus;             // "device.bus": "usb", "pci", "bluetooth", …
  std::string device_class;    // "device.class": "sound", "monitor", "abstract", "filter", …
  std::string api;             // "device.api": "alsa", "bluez5", …
  bool virtual_class = false;  // the server classes it as virtual (PipeWire's Audio/Source/Virtual)
};

// True for monitors, filters and devices with no hardware behind them (null sinks, remap,
// loopback, combine, echo-cancel, anything the server classes virtual…); false for anything on a
// bus, a sound card or a Bluetooth stack.
bool is_virtual_device(const DeviceTraits& traits);

}  // namespace tesk::platform
