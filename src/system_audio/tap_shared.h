#pragma once
// The state shared between a SystemCapture and its real-time callbacks: the tap's format, a
// fixed ring of 32 pieces, and the atomic counters and flags the recorder polls.
//
// The I/O callback is the only writer of slots and of write_index; the recorder is the only
// writer of read_index. A slot's contents are handed over by the release store of write_index
// (acquire-loaded by the reader) and reused only after the release store of read_index.

#include <array>
#include <atomic>
#include <cstdint>

#include "core_audio/tap_format.h"

namespace tesk_system_audio_cleanroom {

inline constexpr std::size_t kRingSlots = 32;
inline constexpr std::size_t kPieceFrames = 4096;

using tesk::core_audio::TapLayout;

struct TapSlot {
  std::array<float, kPieceFrames> samples;
  std::uint64_t count;         // valid samples, 1 to 4096
  std::uint64_t host_time;     // mHostTime of the callback's input time stamp (host ticks)
  std::uint64_t frame_offset;  // index of samples[0] within the callback's buffer
};

// Callback error codes (0 = none).
inline constexpr std::uint32_t kErrorInvalidHostTime = 1;
inline constexpr std::uint32_t kErrorBufferMismatch = 2;
inline constexpr std::uint32_t kErrorNullBuffer = 3;
inline constexpr std::uint32_t kErrorFormatChanged = 4;

struct TapShared {
  TapLayout layout = TapLayout::interleaved;
  std::uint64_t channels = 1;
  std::uint64_t sample_rate = 0;
  std::array<TapSlot, kRingSlots> ring{};
  alignas(64) std::atomic<std::uint64_t> write_index{0};
  alignas(64) std::atomic<std::uint64_t> read_index{0};
  alignas(64) std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint32_t> error_code{0};
  std::atomic<bool> halted{false};
};

}  // namespace tesk_system_audio_cleanroom
