/*
 * Turns each hardware buffer into mono pieces for the sink and ends the stream at the first
 * problem. tap_io_proc checks the shape of the buffer list, then that it holds frames, a valid
 * timestamp and data pointers, and only then lets downmix read samples. The format listener shares
 * the same state and reports through the same fail(), so the halted flag ties the two callbacks
 * together. Layout, channel count, rate and sink are only read here and must be set before either
 * callback is registered.
 */
#include "core_audio/tap_callback.h"

#include <algorithm>
#include <limits>

#include "base/uint128.h"
#include "platform/host_clock.h"

namespace tesk::core_audio {
namespace pf = tesk::platform;
namespace {

// Ends the stream with the first failure; later ones are not reported.
void fail(TapCallbackState& state, std::uint32_t code) {
  // The atomic exchange picks one winner when the I/O callback and the format listener fail at the
  // same moment, so the sink hears one reason.
  if (state.halted.exchange(true)) return;
  state.sink->on_failed(callback_error_message(code));
}

// The callback's frame count when the buffer list matches the tap format, or nothing.
bool frames_of(TapCallbackState& state, const pf::AudioBufferList* input, std::uint64_t& frames) {
  // A null list counts as zero buffers, which fails the count check in either layout before input
  // is dereferenced. This relies on channels being at least 1.
  const std::uint32_t buffers = input ? input->mNumberBuffers : 0;
  if (state.layout == TapLayout::non_interleaved) {
    // The count comes first because && and || stop early: buffer 0 is read only once it is known
    // to exist.
    if (buffers != state.channels || input->mBuffers[0].mDataByteSize % 4 != 0) return false;
    const std::uint32_t bytes = input->mBuffers[0].mDataByteSize;
    for (std::uint32_t b = 0; b < buffers; ++b) {
      const auto& buffer = input->mBuffers[b];
      if (buffer.mNumberChannels != 1 || buffer.mDataByteSize != bytes) return false;
    }
    // Every plane has the same size, so one plane gives the frame count: 400 bytes of 4-byte
    // floats are 100 frames.
    frames = bytes / 4;
    return true;
  }
  if (buffers != 1) return false;
  const auto& buffer = input->mBuffers[0];
  const std::uint64_t samples = buffer.mDataByteSize / 4;
  // The samples must divide evenly among the channels. Nine samples for two channels leave one
  // over and are rejected, as a partial frame has no mono value.
  if (buffer.mDataByteSize % 4 != 0 || buffer.mNumberChannels != state.channels || samples % state.channels != 0) {
    return false;
  }
  frames = samples / state.channels;
  return true;
}

// Runs after the zero-frame return, so a null pointer in an empty buffer is not an error.
bool any_data_missing(const TapCallbackState& state, const pf::AudioBufferList& input) {
  const std::uint32_t used = state.layout == TapLayout::non_interleaved ? input.mNumberBuffers : 1;
  for (std::uint32_t b = 0; b < used; ++b) {
    if (input.mBuffers[b].mData == nullptr) return true;
  }
  return false;
}

// Mono mix of `count` frames starting at frame `first`.
void downmix(const TapCallbackState& state, const pf::AudioBufferList& input, std::uint64_t first, std::uint64_t count,
             float* out) {
  const std::uint64_t channels = state.channels;
  // Scaling by the channel count makes the mix an average: 0.2 and 0.6 give 0.4, and inputs within
  // -1 to 1 stay in that range.
  const float scale = 1.0F / static_cast<float>(channels);
  if (state.layout == TapLayout::non_interleaved) {
    for (std::uint64_t i = 0; i < count; ++i) {
      float sum = 0.0F;
      for (std::uint64_t c = 0; c < channels; ++c) sum += static_cast<const float*>(input.mBuffers[c].mData)[first + i];
      out[i] = scale * sum;
    }
    return;
  }
  // Interleaved data is indexed by sample, so frame 4096 of a stereo buffer starts at float 8192.
  const auto* data = static_cast<const float*>(input.mBuffers[0].mData) + first * channels;
  for (std::uint64_t i = 0; i < count; ++i) {
    float sum = 0.0F;
    for (std::uint64_t c = 0; c < channels; ++c) sum += data[i * channels + c];
    out[i] = scale * sum;
  }
}

}  // namespace

std::uint64_t piece_host_nanos(std::uint64_t callback_nanos, std::uint64_t frame_offset, std::uint64_t sample_rate) {
  if (sample_rate == 0) return callback_nanos;  // a validated tap format never has rate 0
  // The product can need about 94 bits, so it is formed in 128. Division rounds down: 4096 frames
  // at 48000 Hz give 85333333 ns.
  const uint128 offset = static_cast<uint128>(frame_offset) * 1'000'000'000U / sample_rate;
  const uint128 sum = static_cast<uint128>(callback_nanos) + offset;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return sum > kMax ? kMax : static_cast<std::uint64_t>(sum);
}

pf::OSStatus tap_io_proc(pf::AudioObjectID, const pf::AudioTimeStamp*, const pf::AudioBufferList* input,
                         const pf::AudioTimeStamp* input_time, pf::AudioBufferList*, const pf::AudioTimeStamp*,
                         void* client_data) {
  if (client_data == nullptr) return 0;
  auto& state = *static_cast<TapCallbackState*>(client_data);
  if (state.halted.load()) return 0;

  std::uint64_t frames = 0;
  if (!frames_of(state, input, frames)) {
    fail(state, kErrorBufferMismatch);
    return 0;
  }
  // Comes before the timestamp and data checks, so an empty callback passes quietly even when
  // those are missing.
  if (frames == 0) return 0;
  if (input_time == nullptr || (input_time->mFlags & pf::kAudioTimeStampHostTimeValid) == 0) {
    fail(state, kErrorInvalidHostTime);
    return 0;
  }
  if (any_data_missing(state, *input)) {
    fail(state, kErrorNullBuffer);
    return 0;
  }
  const std::uint64_t callback_nanos = pf::host_time_to_nanos(input_time->mHostTime);
  for (std::uint64_t d = 0; d < frames; d += kTapPieceFrames) {
    const std::uint64_t count = std::min<std::uint64_t>(kTapPieceFrames, frames - d);
    // Each round overwrites the same array, so the sink has to copy the samples it wants to keep
    // before on_buffer returns.
    downmix(state, *input, d, count, state.piece.data());
    pf::CaptureBuffer piece;
    piece.samples = state.piece.data();
    piece.frames = count;
    piece.channels = 1;
    piece.sample_rate = state.sample_rate;
    const std::uint64_t nanos = piece_host_nanos(callback_nanos, d, state.sample_rate);
    // The capture time is signed, so values above the signed maximum are clamped instead of
    // turning negative.
    piece.capture_nanos =
        static_cast<std::int64_t>(std::min<std::uint64_t>(nanos, std::numeric_limits<std::int64_t>::max()));
    state.sink->on_buffer(piece);
  }
  return 0;
}

pf::OSStatus tap_format_listener(pf::AudioObjectID, std::uint32_t address_count,
                                 const pf::AudioObjectPropertyAddress* addresses, void* client_data) {
  if (client_data == nullptr) return 0;
  auto& state = *static_cast<TapCallbackState*>(client_data);
  for (std::uint32_t i = 0; i < address_count; ++i) {
    // One notification can carry several addresses, so all are searched until the format is found.
    if (addresses[i].mSelector == pf::kAudioTapPropertyFormat) {
      fail(state, kErrorFormatChanged);
      break;
    }
  }
  return 0;
}

std::string_view callback_error_message(std::uint32_t code) {
  switch (code) {
    case 0: return {};
    case kErrorInvalidHostTime: return "CoreAudio input timestamp did not contain valid host time";
    case kErrorBufferMismatch: return "CoreAudio buffer list did not match the tap ASBD";
    case kErrorNullBuffer: return "CoreAudio supplied a null input buffer";
    case kErrorFormatChanged: return "System audio format changed during recording; start a new recording";
    default: return "unknown CoreAudio callback error";
  }
}

}  // namespace tesk::core_audio
