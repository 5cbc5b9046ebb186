/*
 * Translates PulseAudio's indices, device properties and sample formats into the Core Audio terms
 * the backend uses. Object ids are a base per kind plus an index, and both directions read the
 * same table, kRanges. A device's sample format passes through native_sample_format,
 * capture_sample_format and pulse_sample_format in turn to become the format requested from the
 * server.
 */
#include "platform/pulse/pulse_mapping.h"

#include <array>
#include <utility>

namespace tesk::platform::pulse {
namespace {

// The bases lie exactly kIdRangeSize apart, so ranges adjoin without overlapping. A new kind needs
// a row here, or range_base returns 0 and its ids become bare indices.
constexpr std::array<std::pair<ObjectKind, AudioObjectID>, 5> kRanges{{
    {ObjectKind::source, 0x1000'0000},
    {ObjectKind::sink, 0x2000'0000},
    {ObjectKind::tap, 0x3000'0000},
    {ObjectKind::aggregate, 0x4000'0000},
    {ObjectKind::process, 0x5000'0000},
}};

constexpr AudioObjectID range_base(ObjectKind kind) {
  for (const auto& [k, base] : kRanges) {
    if (k == kind) return base;
  }
  return 0;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

std::optional<AudioObjectID> object_id(ObjectKind kind, std::uint32_t index) {
  // An index of kIdRangeSize would already be the first id of the next kind. Sink 5 becomes
  // 0x2000'0005.
  if (index >= kIdRangeSize) return std::nullopt;
  return range_base(kind) + index;
}

std::optional<ObjectRef> decode_object_id(AudioObjectID id) {
  for (const auto& [kind, base] : kRanges) {
    // For 0x2000'0005 the source row leaves 0x1000'0005, which is too large; the sink row leaves 5
    // and matches.
    if (id >= base && id - base < kIdRangeSize) return ObjectRef{kind, id - base};
  }
  return std::nullopt;
}

AudioObjectID process_object_id(pid_t pid) {
  // The mask keeps the low 28 bits so the id cannot leave the process range: pid 4242 gives
  // 0x5000'1092.
  return range_base(ObjectKind::process) + (static_cast<std::uint32_t>(pid) & (kIdRangeSize - 1));
}

std::uint32_t transport_type_for(const DeviceTraits& traits) {
  // Software devices first: a filter or monitor may copy properties of the hardware it sits on.
  if (traits.is_monitor || traits.device_class == "monitor" || traits.device_class == "abstract" ||
      traits.device_class == "filter") {
    return kAudioDeviceTransportTypeVirtual;
  }
  if (traits.bus == "usb") return kAudioDeviceTransportTypeUSB;
  if (traits.bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  // Any other named bus, such as "pci" or "firewire", counts as built in.
  if (!traits.bus.empty()) return kAudioDeviceTransportTypeBuiltIn;
  // No bus reported: Bluetooth stacks and sound cards still identify themselves.
  if (starts_with(traits.api, "bluez")) return kAudioDeviceTransportTypeBluetooth;
  if (traits.hardware_flag || traits.device_class == "sound" || traits.api == "alsa") {
    return kAudioDeviceTransportTypeBuiltIn;
  }
  return kAudioDeviceTransportTypeVirtual;
}

SampleFormat native_sample_format(pa_sample_format_t format) {
  // Native-endian names: samples reach the callbacks in the host's byte order.
  switch (format) {
    case PA_SAMPLE_S16NE: return SampleFormat::I16;
    case PA_SAMPLE_S32NE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S24NE:
    case PA_SAMPLE_S24_32NE: return SampleFormat::I24;
    // Formats without a counterpart, such as A-law or the opposite byte order, are reported as
    // float, which is also what they are captured in.
    default: return SampleFormat::F32;
  }
}

SampleFormat capture_sample_format(SampleFormat native) {
  switch (native) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::F32: return native;
    default: return SampleFormat::F32;
  }
}

std::optional<pa_sample_format_t> pulse_sample_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

AudioStreamBasicDescription tap_stream_format(std::uint32_t sample_rate) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sample_rate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // With one channel a frame is a single sample, and a packet is one frame, so both sizes are 4
  // bytes.
  asbd.mBytesPerPacket = sizeof(float);
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = sizeof(float);
  asbd.mChannelsPerFrame = 1;
  asbd.mBitsPerChannel = 32;
  return asbd;
}

}  // namespace tesk::platform::pulse
