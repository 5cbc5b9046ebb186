#pragma once
// How PulseAudio's world is presented in the backend's Core Audio vocabulary: object ids for
// sources, sinks and the tap objects, transport types from device properties, and sample
// formats. Pure functions; no server is involved.

#include <sys/types.h>

#include <pulse/sample.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/audio_backend.h"
#include "platform/core_audio_types.h"
#include "platform/pulse/pulse_devices.h"

namespace tesk::platform::pulse {

// ---- object ids ----
// Every kind of object owns one range of ids; within it the id is base + index (a server index
// for sources and sinks, a counter or pid otherwise). Server indices are not reused while the
// server runs, so ids stay stable; no range touches 0 (unknown) or 1 (the system object).

enum class ObjectKind : std::uint8_t { source, sink, tap, aggregate, process };

inline constexpr std::uint32_t kIdRangeSize = 0x1000'0000;

struct ObjectRef {
  ObjectKind kind = ObjectKind::source;
  std::uint32_t index = 0;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// The id of object `index` of `kind`; nothing when the index does not fit the range.
std::optional<AudioObjectID> object_id(ObjectKind kind, std::uint32_t index);
// The kind and index an id stands for; nothing for ids outside every range.
std::optional<ObjectRef> decode_object_id(AudioObjectID id);
// The process object of `pid` (Linux has no such objects; the id only has to be non-zero).
AudioObjectID process_object_id(pid_t pid);

// ---- transport types ----


// 'virt' for monitors and devices with no hardware behind them (null sinks, remap, loopback,
// combine, echo-cancel…), 'usb ' / 'blue' by bus, 'bltn' for other hardware.
std::uint32_t transport_type_for(const DeviceTraits& traits);

// ---- sample formats ----

// The format a device runs in, as the stream layer names it.
SampleFormat native_sample_format(pa_sample_format_t format);
// The format a capture of a device in `native` format is recorded in: the server converts
// everything other than 16-bit, 32-bit and float samples to float.
SampleFormat capture_sample_format(SampleFormat native);
// The server's name for a capture format; nothing for formats that are never recorded in.
std::optional<pa_sample_format_t> pulse_sample_format(SampleFormat format);

// ---- the tap ----

// The tap's format: mono packed native-endian 32-bit float at `sample_rate`.
AudioStreamBasicDescription tap_stream_format(std::uint32_t sample_rate);

}  // namespace tesk::platform::pulse
