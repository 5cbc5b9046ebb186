/*
 * Checks which device traits count as virtual and how a failed stream is worded for the user. The
 * first test runs a table of trait sets through is_virtual_device, the second passes libpulse
 * error codes to stream_failure_text. Both work on plain values and open no connection.
 */
#include "platform/pulse/pulse_devices.h"

#include <gtest/gtest.h>
#include <pulse/error.h>

#include <vector>

#include "platform/pulse/pulse_record_stream.h"

namespace tesk::platform::pulse {
namespace {

// `what` is printed when a row fails, since all rows share one expectation.
struct VirtualCase {
  const char* what;
  DeviceTraits traits;
  bool is_virtual;
};

TEST(PulseDevices, VirtualFollowsMonitorClassBusAndApi) {
  // Traits are listed as monitor flag, hardware flag, bus, class, API. The "filter naming a USB
  // bus" row sets the hardware flag and a bus yet expects virtual, so the class has to win over
  // both.
  const std::vector<VirtualCase> cases = {
      {"PCI sound card", {false, true, "pci", "sound", "alsa"}, false},
      {"SoC codec", {false, true, "platform", "sound", "alsa"}, false},
      {"FireWire interface", {false, true, "firewire", "sound", ""}, false},
      {"USB headset", {false, true, "usb", "sound", "alsa"}, false},
      {"Bluetooth headset", {false, true, "bluetooth", "sound", "bluez5"}, false},
      {"Bluetooth without bus", {false, false, "", "", "bluez5"}, false},
      {"sound card without bus", {false, false, "", "sound", ""}, false},
      {"ALSA device without bus", {false, false, "", "", "alsa"}, false},
      {"hardware flag only", {false, true, "", "", ""}, false},
      {"monitor of a PCI sink", {true, false, "pci", "monitor", "alsa"}, true},
      {"monitor flag only", {true, true, "usb", "sound", ""}, true},
      {"monitor class only", {false, false, "", "monitor", ""}, true},
      {"null sink", {false, false, "", "abstract", ""}, true},
      {"remap or echo-cancel filter", {false, false, "", "filter", ""}, true},
      {"filter naming a USB bus", {false, true, "usb", "filter", ""}, true},
      {"loopback or combine, no properties", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_virtual_device(c.traits), c.is_virtual) << c.what;
  }
}

TEST(PulseStreamFailure, AVanishedDeviceReadsAsDisconnected) {
  EXPECT_EQ(stream_failure_text(PA_ERR_KILLED), "device disconnected");
  EXPECT_EQ(stream_failure_text(PA_ERR_NOENTITY), "device disconnected");
  // Codes that do not mean a lost device keep libpulse's own text behind a prefix.
  EXPECT_EQ(stream_failure_text(PA_ERR_CONNECTIONTERMINATED), "PulseAudio stream failed: Connection terminated");
}

}  // namespace
}  // namespace tesk::platform::pulse
