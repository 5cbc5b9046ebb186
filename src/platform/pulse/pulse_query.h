#pragma once
// Questions to the sound server about its sources, sinks and defaults. Each asks afresh and
// waits (bounded) for the answer; call with the loop lock held and a connected context.

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_loop.h"

namespace tesk::platform::pulse {

enum class DeviceKind : std::uint8_t { source, sink };

// What the backend needs to know of one source or sink.
struct DeviceInfo {
  DeviceKind kind = DeviceKind::source;
  std::uint32_t index = 0;
  std::string name;         // the server's identifier
  std::string description;  // the human name, may be empty
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
  DeviceTraits traits;
  std::string monitor_source;  // sinks: the name of their monitor source

  // The name shown to people: the description, else the identifier.
  [[nodiscard]] const std::string& display_name() const { return description.empty() ? name : description; }
};

struct ServerDefaults {
  std::string default_source;  // empty when the server has none
  std::string default_sink;
};

Result<ServerDefaults> query_defaults(Loop& loop, pa_context* context);
// Every source or every sink, in the server's order.
Result<std::vector<DeviceInfo>> query_devices(Loop& loop, pa_context* context, DeviceKind kind);
// One device; nothing when the server has no such device.
Result<std::optional<DeviceInfo>> query_device(Loop& loop, pa_context* context, DeviceKind kind, std::uint32_t index);
Result<std::optional<DeviceInfo>> query_device(Loop& loop, pa_context* context, DeviceKind kind,
                                               const std::string& name);
// The server's default sink; nothing when there is none.
Result<std::optional<DeviceInfo>> query_default_sink(Loop& loop, pa_context* context);

// Reads a device description as delivered to an introspection callback.
DeviceInfo device_info(const pa_source_info& info);
DeviceInfo device_info(const pa_sink_info& info);

}  // namespace tesk::platform::pulse
