#pragma once
// The two callbacks registered with the hardware for a tap, and the texts of their error codes.
// Both run on hardware threads, allocate nothing, take no lock and make no system call.

#include <cstdint>
#include <string_view>

#include "platform/core_audio_types.h"

namespace tesk_system_audio_cleanroom {

// The aggregate device's I/O callback. `client_data` is the capture's TapShared. Downmixes the
// input buffers to mono and stores them in pieces of at most 4096 frames. Always returns 0.
tesk::platform::OSStatus tap_io_proc(tesk::platform::AudioObjectID device, const tesk::platform::AudioTimeStamp* now,
                                     const tesk::platform::AudioBufferList* input,
                                     const tesk::platform::AudioTimeStamp* input_time,
                                     tesk::platform::AudioBufferList* output,
                                     const tesk::platform::AudioTimeStamp* output_time, void* client_data);

// The tap's format listener: a change of 'tfmt' halts the capture with error 4. Returns 0.
tesk::platform::OSStatus tap_format_listener(tesk::platform::AudioObjectID object, std::uint32_t address_count,
                                             const tesk::platform::AudioObjectPropertyAddress* addresses,
                                             void* client_data);

// The message for a callback error code; empty for 0.
std::string_view callback_error_message(std::uint32_t code);

}  // namespace tesk_system_audio_cleanroom
