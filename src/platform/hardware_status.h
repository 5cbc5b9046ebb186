#pragma once
// The results of Core Audio style calls: an OSStatus, the value when it is 0, and the backend's
// own reason when a call failed for a cause of its own (a lost server connection, an unreadable
// scenario file). The reason is for diagnostics: callers keep their own outer message and attach
// the reason as its cause.

#include <cstdint>
#include <string>
#include <utility>

#include "platform/core_audio_types.h"

namespace tesk::platform {

// A property read or object creation: a status and, when it is 0, the value.
template <class T>
struct StatusOr {
  StatusOr(OSStatus code = kAudioHardwareUnspecifiedError, T read = {},
           std::string why = {})  // NOLINT: {status, value}
      : status(code), value(std::move(read)), reason(std::move(why)) {}
  [[nodiscard]] bool ok() const { return status == kAudioHardwareNoError; }

  OSStatus status;
  T value;
  std::string reason;  // empty unless the backend knows why it failed
};

// A fixed-size property read that also reports how many bytes the property delivered, so the
// caller can reject a size it did not expect.
template <class T>
struct SizedRead {
  SizedRead(OSStatus code = kAudioHardwareUnspecifiedError, std::uint32_t bytes = 0, T read = {},  // NOLINT
            std::string why = {})
      : status(code), size(bytes), value(std::move(read)), reason(std::move(why)) {}

  OSStatus status;
  std::uint32_t size;
  T value;
  std::string reason;  // empty unless the backend knows why it failed
};

// The status of a call that returns no value. Converts from and to OSStatus, so backends return
// a bare status and callers compare it like the Core Audio call it stands for; a backend with a
// reason of its own adds it.
struct TapStatus {
  TapStatus(OSStatus code = kAudioHardwareUnspecifiedError, std::string why = {})  // NOLINT: implicit by design
      : status(code), reason(std::move(why)) {}
  operator OSStatus() const { return status; }  // NOLINT: implicit by design
  [[nodiscard]] bool ok() const { return status == kAudioHardwareNoError; }

  OSStatus status;
  std::string reason;  // empty unless the backend knows why it failed
};

}  // namespace tesk::platform
