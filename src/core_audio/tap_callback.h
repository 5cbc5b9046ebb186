#pragma once
// The two callbacks registered with the hardware for a tap, the state they share with the
// stream, and the texts of their failures. Both run on hardware threads, allocate nothing, take
// no lock and make no system call; they hand each piece of at most kTapPieceFrames mono frames
// to the stream's sink.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "core_audio/tap_format.h"
#include "platform/capture_backend.h"
#include "platform/core_audio_types.h"

namespace tesk::core_audio {

inline constexpr std::size_t kTapPieceFrames = 4096;

// Failure codes of the callbacks (0 = none).
inline constexpr std::uint32_t kErrorInvalidHostTime = 1;
inline constexpr std::uint32_t kErrorBufferMismatch = 2;
inline constexpr std::uint32_t kErrorNullBuffer = 3;
inline constexpr std::uint32_t kErrorFormatChanged = 4;

struct TapCallbackState {
  TapLayout layout = TapLayout::interleaved;
  std::uint64_t channels = 1;
  std::uint32_t sample_rate = 0;
  platform::CaptureSink* sink = nullptr;
  // Set by the first failure (reported to the sink once); nothing is delivered after it.
  std::atomic<bool> halted{false};
  std::array<float, kTapPieceFrames> piece{};  // the I/O callback's mono mix
};

// The aggregate device's I/O callback. `client_data` is the stream's TapCallbackState.
// Downmixes the input buffers to mono and delivers them in pieces. Always returns 0.
platform::OSStatus tap_io_proc(platform::AudioObjectID device, const platform::AudioTimeStamp* now,
                               const platform::AudioBufferList* input, const platform::AudioTimeStamp* input_time,
                               platform::AudioBufferList* output, const platform::AudioTimeStamp* output_time,
                               void* client_data);
// The tap's format listener: a change of 'tfmt' ends the stream with kErrorFormatChanged. Returns 0.
platform::OSStatus tap_format_listener(platform::AudioObjectID object, std::uint32_t address_count,
                                       const platform::AudioObjectPropertyAddress* addresses, void* client_data);
// The message for a failure code; empty for 0.
std::string_view callback_error_message(std::uint32_t code);

// The host time of a piece's first frame: the callback's time plus the piece's offset within
// the callback, with 128-bit intermediates, saturating at the largest 64-bit value.
std::uint64_t piece_host_nanos(std::uint64_t callback_nanos, std::uint64_t frame_offset, std::uint64_t sample_rate);

}  // namespace tesk::core_audio
