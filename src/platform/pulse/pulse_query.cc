/*
 * Asks the server for its defaults, sources and sinks and turns libpulse's callback answers into
 * return values. Each query starts an operation whose callback fills a local struct, then sleeps
 * in wait_operation until the answer is complete. The loop lock must be held, and is released
 * during that sleep, so an answer may be outdated by the next query. A wait that fails becomes an
 * error, while a lookup that finds no device yields an empty optional.
 */
#include "platform/pulse/pulse_query.h"

#include <pulse/proplist.h>

namespace tesk::platform::pulse {
namespace {

std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// pa_proplist_gets returns null for a key that is not set, so a missing property reads as empty
// text.
std::string property(const pa_proplist* properties, const char* key) {
  return properties != nullptr ? text_or_empty(pa_proplist_gets(properties, key)) : std::string();
}

// What an introspection query delivers: its devices, and whether the server refused it
// (it does so for a name or index it does not know).
struct Collected {
  std::vector<DeviceInfo> devices;
  // Kept apart from a failed wait: a refused query still completes as an operation.
  bool refused = false;
};

// libpulse calls this once per device with `eol` 0, then once more with a positive value at the
// end of the list or a negative one on failure. The info is valid only during the call, so
// device_info copies its strings.
template <class Info>
void collect(pa_context*, const Info* info, int eol, void* collected_ptr) {
  auto* collected = static_cast<Collected*>(collected_ptr);
  if (eol < 0) {
    collected->refused = true;
    return;
  }
  if (eol > 0 || info == nullptr) return;
  collected->devices.push_back(device_info(*info));
}

// Checks the context's state first, because a lost connection also cancels the operation and would
// otherwise read as a server that gave no answer.
Error query_error(pa_context* context, std::string_view what) {
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return Error("PulseAudio connection lost while asking for " + std::string(what));
  }
  return Error("PulseAudio did not answer a question about " + std::string(what) + ": " + context_error_text(context));
}

template <class Start>
Result<Collected> run(Loop& loop, pa_context* context, std::string_view what, Start start) {
  Collected collected;
  // `collected` lives on this stack frame. That works because wait_operation cancels an operation
  // that runs out of time, so no late callback can write to it.
  if (!wait_operation(loop, OperationPtr(start(&collected)))) return query_error(context, what);
  return collected;
}

// Turns a refusal or an empty answer into "no such device" and passes on only a failed query as an
// error.
Result<std::optional<DeviceInfo>> single(Result<Collected> collected) {
  if (!collected) return collected.error();
  if (collected->refused || collected->devices.empty()) return std::optional<DeviceInfo>();
  return std::optional<DeviceInfo>(std::move(collected->devices.front()));
}

}  // namespace

DeviceInfo device_info(const pa_source_info& info) {
  DeviceInfo device;
  device.kind = DeviceKind::source;
  device.index = info.index;
  device.name = text_or_empty(info.name);
  device.description = text_or_empty(info.description);
  device.sample_spec = info.sample_spec;
  device.channel_map = info.channel_map;
  // For a source that is not a monitor, libpulse sets this field to PA_INVALID_INDEX.
  device.traits.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  device.traits.hardware_flag = (info.flags & PA_SOURCE_HARDWARE) != 0;
  device.traits.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
  device.traits.device_class = property(info.proplist, PA_PROP_DEVICE_CLASS);
  device.traits.api = property(info.proplist, PA_PROP_DEVICE_API);
  return device;
}

// Leaves traits.is_monitor at its default, as only a source can be a monitor; the sink instead
// records the name of the source that monitors it.
DeviceInfo device_info(const pa_sink_info& info) {
  DeviceInfo device;
  device.kind = DeviceKind::sink;
  device.index = info.index;
  device.name = text_or_empty(info.name);
  device.description = text_or_empty(info.description);
  device.sample_spec = info.sample_spec;
  device.channel_map = info.channel_map;
  device.traits.hardware_flag = (info.flags & PA_SINK_HARDWARE) != 0;
  device.traits.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
  device.traits.device_class = property(info.proplist, PA_PROP_DEVICE_CLASS);
  device.traits.api = property(info.proplist, PA_PROP_DEVICE_API);
  device.monitor_source = text_or_empty(info.monitor_source_name);
  return device;
}

Result<ServerDefaults> query_defaults(Loop& loop, pa_context* context) {
  ServerDefaults defaults;
  // Captures nothing so that it converts to a C function pointer; the result travels through the
  // user data pointer.
  const auto on_info = [](pa_context*, const pa_server_info* info, void* defaults_ptr) {
    // Without an info both names stay empty, which query_default_sink reads as no default sink.
    if (info == nullptr) return;
    auto* out = static_cast<ServerDefaults*>(defaults_ptr);
    out->default_source = text_or_empty(info->default_source_name);
    out->default_sink = text_or_empty(info->default_sink_name);
  };
  if (!wait_operation(loop, OperationPtr(pa_context_get_server_info(context, on_info, &defaults)))) {
    return query_error(context, "the default devices");
  }
  return defaults;
}

Result<std::vector<DeviceInfo>> query_devices(Loop& loop, pa_context* context, DeviceKind kind) {
  auto collected = kind == DeviceKind::source
                       ? run(loop, context, "sources",
                             [context](Collected* out) {
                               return pa_context_get_source_info_list(context, &collect<pa_source_info>, out);
                             })
                       : run(loop, context, "sinks", [context](Collected* out) {
                           return pa_context_get_sink_info_list(context, &collect<pa_sink_info>, out);
                         });
  if (!collected) return collected.error();
  // A member of a local is not moved implicitly on return, so the move avoids copying the list.
  return std::move(collected->devices);
}

// The server numbers sources and sinks separately, so an index means nothing without its kind.
Result<std::optional<DeviceInfo>> query_device(Loop& loop, pa_context* context, DeviceKind kind, std::uint32_t index) {
  if (kind == DeviceKind::source) {
    return single(run(loop, context, "a source", [context, index](Collected* out) {
      return pa_context_get_source_info_by_index(context, index, &collect<pa_source_info>, out);
    }));
  }
  return single(run(loop, context, "a sink", [context, index](Collected* out) {
    return pa_context_get_sink_info_by_index(context, index, &collect<pa_sink_info>, out);
  }));
}

Result<std::optional<DeviceInfo>> query_device(Loop& loop, pa_context* context, DeviceKind kind,
                                               const std::string& name) {
  if (kind == DeviceKind::source) {
    // Capturing `name` by reference is enough, because run() calls the lambda before it returns.
    return single(run(loop, context, "a source", [context, &name](Collected* out) {
      return pa_context_get_source_info_by_name(context, name.c_str(), &collect<pa_source_info>, out);
    }));
  }
  return single(run(loop, context, "a sink", [context, &name](Collected* out) {
    return pa_context_get_sink_info_by_name(context, name.c_str(), &collect<pa_sink_info>, out);
  }));
}

Result<std::optional<DeviceInfo>> query_default_sink(Loop& loop, pa_context* context) {
  auto defaults = query_defaults(loop, context);
  if (!defaults) return defaults.error();
  if (defaults->default_sink.empty()) return std::optional<DeviceInfo>();
  // This is a second round trip, so a sink removed since the first one comes back as an empty
  // optional, not as an error.
  return query_device(loop, context, DeviceKind::sink, defaults->default_sink);
}

}  // namespace tesk::platform::pulse
