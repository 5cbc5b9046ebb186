#pragma once
// The device rules the PulseAudio backend judges sources by: the platform's shared ones
// (platform/device_traits.h), read from what the server tells of a source or sink.

#include "platform/device_traits.h"

namespace tesk::platform::pulse {

using platform::DeviceTraits;
using platform::is_virtual_device;

}  // namespace tesk::platform::pulse
