/*
 * Pins down the mapping functions with fixed inputs and no sound server. Ids are encoded and
 * decoded again, including at the edges of each range; trait sets are matched to transport types;
 * and sample formats are followed from the server's name to the one requested for recording. The
 * last two tests cover the tap's format and the wording of stream failures.
 */
#include "platform/pulse/pulse_mapping.h"

#include <pulse/def.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/pulse/pulse_record_stream.h"

namespace tesk::platform::pulse {
namespace {

// ---- object ids ----

TEST(PulseObjectIds, EachKindRoundTripsThroughItsOwnRange) {
  const std::vector<ObjectKind> kinds = {ObjectKind::source, ObjectKind::sink, ObjectKind::tap,
                                         ObjectKind::aggregate, ObjectKind::process};
  // Both ends of the range are included, since an error in a base or in the size shows there
  // first.
  const std::vector<std::uint32_t> indices = {0, 1, 2, 4711, kIdRangeSize - 1};
  // Shared by all kinds, so overlapping ranges would show up as a repeated id. The closest
  // neighbours are the last source, 0x1FFF'FFFF, and the first sink, 0x2000'0000.
  std::set<AudioObjectID> seen;
  for (const ObjectKind kind : kinds) {
    for (const std::uint32_t index : indices) {
      const auto id = object_id(kind, index);
      // Fatal, because the lines below dereference the id.
      ASSERT_TRUE(id.has_value()) << "index " << index;
      EXPECT_NE(*id, kAudioObjectUnknown);
      EXPECT_NE(*id, kAudioObjectSystemObject);
      EXPECT_TRUE(seen.insert(*id).second) << "id " << *id << " given twice";
      EXPECT_EQ(decode_object_id(*id), (ObjectRef{kind, index}));
    }
  }
}

TEST(PulseObjectIds, IndicesBeyondTheRangeHaveNoId) {
  EXPECT_FALSE(object_id(ObjectKind::source, kIdRangeSize).has_value());
  // The largest 32-bit value is also PA_INVALID_INDEX, so libpulse's "no index" never gets an id.
  EXPECT_FALSE(object_id(ObjectKind::process, 0xFFFF'FFFF).has_value());
}

TEST(PulseObjectIds, IdsOutsideEveryRangeNameNothing) {
  // 0x0FFF'FFFF lies just below the first source id and 0x6000'0000 just above the last process
  // id, 0x5FFF'FFFF.
  for (const AudioObjectID id : {AudioObjectID{0}, AudioObjectID{1}, AudioObjectID{100}, AudioObjectID{0x0FFF'FFFF},
                                 AudioObjectID{0x6000'0000}, AudioObjectID{0xFFFF'FFFF}}) {
    EXPECT_FALSE(decode_object_id(id).has_value()) << "id " << id;
  }
}

TEST(PulseObjectIds, ProcessObjectsAreNonZeroProcessIds) {
  // Pid 0 yields the bare range base, which is still non-zero. 4194304 is 2^22, well below the 28
  // bits process_object_id keeps, so each index here equals its pid.
  for (const pid_t pid : {pid_t{0}, pid_t{1}, pid_t{4242}, pid_t{4194304}}) {
    const AudioObjectID id = process_object_id(pid);
    EXPECT_NE(id, kAudioObjectUnknown);
    const auto ref = decode_object_id(id);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->kind, ObjectKind::process);
    EXPECT_EQ(ref->index, static_cast<std::uint32_t>(pid));
  }
}

// ---- transport types ----

struct TransportCase {
  const char* what;
  DeviceTraits traits;
  std::uint32_t expected;
};

TEST(PulseTransport, FollowsMonitorClassBusAndApi) {
  // Rows that name a USB or PCI bus but belong to a monitor or filter expect virtual, so they fail
  // if the bus is ever looked at first. The rows without a bus exercise the fallbacks: API, then
  // hardware flag or class, and finally virtual when nothing is known.
  const std::vector<TransportCase> cases = {
      {"PCI sound card", {false, true, "pci", "sound", "alsa"}, kAudioDeviceTransportTypeBuiltIn},
      {"SoC codec", {false, true, "platform", "sound", "alsa"}, kAudioDeviceTransportTypeBuiltIn},
      {"FireWire interface", {false, true, "firewire", "sound", ""}, kAudioDeviceTransportTypeBuiltIn},
      {"USB headset", {false, true, "usb", "sound", "alsa"}, kAudioDeviceTransportTypeUSB},
      {"Bluetooth headset", {false, true, "bluetooth", "sound", "bluez5"}, kAudioDeviceTransportTypeBluetooth},
      {"Bluetooth without bus", {false, false, "", "", "bluez5"}, kAudioDeviceTransportTypeBluetooth},
      {"sound card without bus", {false, false, "", "sound", ""}, kAudioDeviceTransportTypeBuiltIn},
      {"ALSA device without bus", {false, false, "", "", "alsa"}, kAudioDeviceTransportTypeBuiltIn},
      {"hardware flag only", {false, true, "", "", ""}, kAudioDeviceTransportTypeBuiltIn},
      {"monitor of a PCI sink", {true, false, "pci", "monitor", "alsa"}, kAudioDeviceTransportTypeVirtual},
      {"monitor flag only", {true, true, "usb", "sound", ""}, kAudioDeviceTransportTypeVirtual},
      {"monitor class only", {false, false, "", "monitor", ""}, kAudioDeviceTransportTypeVirtual},
      {"null sink", {false, false, "", "abstract", ""}, kAudioDeviceTransportTypeVirtual},
      {"remap or echo-cancel filter", {false, false, "", "filter", ""}, kAudioDeviceTransportTypeVirtual},
      {"filter naming a USB bus", {false, true, "usb", "filter", ""}, kAudioDeviceTransportTypeVirtual},
      {"loopback or combine, no properties", {}, kAudioDeviceTransportTypeVirtual},
  };
  for (const auto& c : cases) {
    // The transport types are plain integers in a failure message, so the row's name is added.
    EXPECT_EQ(transport_type_for(c.traits), c.expected) << c.what;
  }
}

// ---- sample formats ----

struct FormatCase {
  // One format at three stages: as the server names it, as the stream layer names it, and as it is
  // recorded.
  pa_sample_format_t pulse;
  SampleFormat native;
  SampleFormat recorded;
};

TEST(PulseSampleFormat, NativeFormatsAndWhatIsRecorded) {
  // The RE formats have the byte order opposite to the host's and so take the default branch, like
  // A-law and u-law. 8-bit and 24-bit formats keep their own native name but are recorded as
  // float.
  const std::vector<FormatCase> cases = {
      {PA_SAMPLE_S16NE, SampleFormat::I16, SampleFormat::I16},
      {PA_SAMPLE_S32NE, SampleFormat::I32, SampleFormat::I32},
      {PA_SAMPLE_FLOAT32NE, SampleFormat::F32, SampleFormat::F32},
      {PA_SAMPLE_U8, SampleFormat::U8, SampleFormat::F32},
      {PA_SAMPLE_S24NE, SampleFormat::I24, SampleFormat::F32},
      {PA_SAMPLE_S24_32NE, SampleFormat::I24, SampleFormat::F32},
      {PA_SAMPLE_ALAW, SampleFormat::F32, SampleFormat::F32},
      {PA_SAMPLE_ULAW, SampleFormat::F32, SampleFormat::F32},
      {PA_SAMPLE_S16RE, SampleFormat::F32, SampleFormat::F32},
      {PA_SAMPLE_FLOAT32RE, SampleFormat::F32, SampleFormat::F32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pa_sample_format_to_string(c.pulse));
    EXPECT_EQ(native_sample_format(c.pulse), c.native);
    // Takes the expected native format rather than the result above, so a fault in one function
    // does not hide or cause a failure in the other.
    EXPECT_EQ(capture_sample_format(c.native), c.recorded);
  }
}

TEST(PulseSampleFormat, EveryServerFormatIsRecordedInAFormatTheServerAccepts) {
  // Walks the whole libpulse enum, so a format added by a newer header is covered too.
  // PA_SAMPLE_INVALID is -1 and stays outside the loop.
  for (int raw = 0; raw < PA_SAMPLE_MAX; ++raw) {
    const auto format = static_cast<pa_sample_format_t>(raw);
    const SampleFormat recorded = capture_sample_format(native_sample_format(format));
    const auto requested = pulse_sample_format(recorded);
    ASSERT_TRUE(requested.has_value()) << pa_sample_format_to_string(format);
    // The requested format must map back to the recorded one, or samples would be labelled
    // wrongly. PA_SAMPLE_U8, for example, goes to U8, is recorded as F32, is requested as
    // PA_SAMPLE_FLOAT32NE and reads back as F32.
    EXPECT_EQ(native_sample_format(*requested), recorded) << pa_sample_format_to_string(format);
  }
}

TEST(PulseSampleFormat, OnlySixteenThirtyTwoAndFloatAreRequested) {
  EXPECT_EQ(pulse_sample_format(SampleFormat::I16), PA_SAMPLE_S16NE);
  EXPECT_EQ(pulse_sample_format(SampleFormat::I32), PA_SAMPLE_S32NE);
  EXPECT_EQ(pulse_sample_format(SampleFormat::F32), PA_SAMPLE_FLOAT32NE);
  // These must yield nothing, which open_input_stream turns into an error before it contacts the
  // server.
  for (const SampleFormat other : {SampleFormat::I8, SampleFormat::I24, SampleFormat::U8, SampleFormat::U16,
                                   SampleFormat::U32, SampleFormat::F64, SampleFormat::DsdU8}) {
    EXPECT_FALSE(pulse_sample_format(other).has_value()) << sample_format_name(other);
  }
}

// ---- the tap's format ----

TEST(PulseTapFormat, IsMonoPackedFloatAtTheSinkRate) {
  const AudioStreamBasicDescription asbd = tap_stream_format(44100);
  EXPECT_EQ(asbd.mSampleRate, 44100.0);
  EXPECT_EQ(asbd.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(asbd.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  EXPECT_EQ(asbd.mBitsPerChannel, 32U);
  EXPECT_EQ(asbd.mChannelsPerFrame, 1U);
  EXPECT_EQ(asbd.mFramesPerPacket, 1U);
  // One channel of 32 bits makes 4 bytes a frame, and one frame a packet makes the same for the
  // packet.
  EXPECT_EQ(asbd.mBytesPerFrame, 4U);
  EXPECT_EQ(asbd.mBytesPerPacket, 4U);
}

// ---- failures ----

TEST(PulseStreamFailure, AVanishedDeviceReadsAsDisconnected) {
  EXPECT_EQ(stream_failure_text(PA_ERR_KILLED), "device disconnected");
  EXPECT_EQ(stream_failure_text(PA_ERR_NOENTITY), "device disconnected");
  // Here the connection ended rather than the device, so libpulse's message is kept.
  EXPECT_EQ(stream_failure_text(PA_ERR_CONNECTIONTERMINATED), "PulseAudio stream failed: Connection terminated");
}

}  // namespace
}  // namespace tesk::platform::pulse
