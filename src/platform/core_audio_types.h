#pragma once
// The Core Audio vocabulary the capture code speaks: object ids, status codes, property
// addresses, stream formats, buffer lists and time stamps. Written for this project from the
// documented meaning of each field; every backend (PulseAudio, the simulation, a future macOS
// one) translates its own world into these types.

#include <cstddef>
#include <cstdint>

namespace tesk::platform {

// A four-character code packed most significant byte first: fourcc("tfmt").
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Core Audio status: 0 is success, anything else a failure (often a FourCC).
using OSStatus = std::int32_t;
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourcc("!dev"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourcc("nope"));

using AudioObjectID = std::uint32_t;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Device transport types.
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourcc("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourcc("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourcc("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourcc("virt");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourcc("grup");

// Property selectors, scopes and the main element.
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = fourcc("dIn ");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
inline constexpr std::uint32_t kAudioHardwarePropertyDevices = fourcc("dev#");
inline constexpr std::uint32_t kAudioHardwarePropertyTranslatePIDToProcessObject = fourcc("id2p");
inline constexpr std::uint32_t kAudioDevicePropertyStreamConfiguration = fourcc("slay");
inline constexpr std::uint32_t kAudioObjectPropertyName = fourcc("lnam");
inline constexpr std::uint32_t kAudioDevicePropertyTransportType = fourcc("tran");
inline constexpr std::uint32_t kAudioTapPropertyFormat = fourcc("tfmt");
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourcc("glob");
inline constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourcc("inpt");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

struct AudioObjectPropertyAddress {
  std::uint32_t mSelector = 0;
  std::uint32_t mScope = kAudioObjectPropertyScopeGlobal;
  std::uint32_t mElement = kAudioObjectPropertyElementMain;
};

// Stream format description (40 bytes, as the property read reports its size).
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1U << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1U << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1U << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1U << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsAlignedHigh = 1U << 4;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1U << 5;

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// One buffer of a buffer list: `mNumberChannels` interleaved channels in `mDataByteSize` bytes.
// `mData` may be null when the hardware has nothing to give.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// A list of buffers: one for interleaved audio, one per channel for non-interleaved audio.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer* mBuffers = nullptr;
};

inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1U << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1U << 1;
inline constexpr std::uint32_t kAudioTimeStampRateScalarValid = 1U << 2;

struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;  // host clock ticks (see host_clock.h)
  double mRateScalar = 0;
  std::uint32_t mFlags = 0;  // which of the fields above are valid
};

// The I/O callback of an aggregate device. Called on the device's real-time thread with the
// client data given at registration.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                                       const AudioTimeStamp* input_time, AudioBufferList* output,
                                       const AudioTimeStamp* output_time, void* client_data);
// Identifies a registered I/O callback; 0 is none.
using AudioDeviceIOProcID = std::uintptr_t;

// A property listener. Called on a notification thread with the addresses that changed.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, std::uint32_t address_count,
                                                     const AudioObjectPropertyAddress* addresses, void* client_data);

}  // namespace tesk::platform
