/*
 * Carries tap audio from the hardware's thread into a ring in TapShared. tap_io_proc checks the
 * shape of the buffer list, then the timestamp, mixes the frames to mono and publishes them slot
 * by slot through write_index. tap_format_listener sets `halted` when the tap's format changes,
 * and later I/O callbacks then return at once. Both report errors through error_code, not through
 * their return value; frames lost to a full ring, a bad timestamp or missing data are counted in
 * `dropped`.
 */
#include "system_audio/io_callback.h"

#include <algorithm>

#include "system_audio/tap_shared.h"

namespace tesk_system_audio_cleanroom {
namespace pf = tesk::platform;
namespace {

// Keeps the first error until the recorder takes it.
void record_error(TapShared& shared, std::uint32_t code) {
  std::uint32_t none = 0;
  // The exchange succeeds only while the code is 0, so a later error cannot replace one that is
  // still waiting.
  shared.error_code.compare_exchange_strong(none, code);
}

// The callback's frame count when the buffer list matches the tap format, or nothing.
bool frames_of(TapShared& shared, const pf::AudioBufferList* input, std::uint64_t& frames) {
  // A null list counts as no buffers and so fails the checks below before mBuffers is read. This
  // relies on shared.channels not being 0.
  const std::uint32_t buffers = input ? input->mNumberBuffers : 0;
  if (shared.layout == TapLayout::non_interleaved) {
    // There must be one buffer per channel, and a sample is a 4-byte float.
    if (buffers != shared.channels || input->mBuffers[0].mDataByteSize % 4 != 0) {
      record_error(shared, kErrorBufferMismatch);
      return false;
    }
    const std::uint32_t bytes = input->mBuffers[0].mDataByteSize;
    for (std::uint32_t b = 0; b < buffers; ++b) {
      const auto& buffer = input->mBuffers[b];
      // The sizes must agree because downmix reads the same frame index from every buffer.
      if (buffer.mNumberChannels != 1 || buffer.mDataByteSize != bytes) {
        record_error(shared, kErrorBufferMismatch);
        shared.dropped.fetch_add(bytes / 4);
        return false;
      }
    }
    frames = bytes / 4;
    return true;
  }
  if (buffers != 1) {
    record_error(shared, kErrorBufferMismatch);
    return false;
  }
  const auto& buffer = input->mBuffers[0];
  const std::uint64_t samples = buffer.mDataByteSize / 4;
  // The last test refuses a partial frame at the end. With 2 channels, 4096 bytes are 1024 samples
  // and 512 frames.
  if (buffer.mDataByteSize % 4 != 0 || buffer.mNumberChannels != shared.channels || samples % shared.channels != 0) {
    record_error(shared, kErrorBufferMismatch);
    return false;
  }
  frames = samples / shared.channels;
  return true;
}

bool any_data_missing(const TapShared& shared, const pf::AudioBufferList& input) {
  const std::uint32_t used = shared.layout == TapLayout::non_interleaved ? input.mNumberBuffers : 1;
  for (std::uint32_t b = 0; b < used; ++b) {
    if (input.mBuffers[b].mData == nullptr) return true;
  }
  return false;
}

// Mono mix of `count` frames starting at frame `first`.
void downmix(const TapShared& shared, const pf::AudioBufferList& input, std::uint64_t first, std::uint64_t count,
             float* out) {
  const std::uint64_t channels = shared.channels;
  // Taking the mean keeps the mix within the range of the inputs: 1.0 and 0.5 give 0.75.
  const float scale = 1.0F / static_cast<float>(channels);
  if (shared.layout == TapLayout::non_interleaved) {
    for (std::uint64_t i = 0; i < count; ++i) {
      float sum = 0.0F;
      for (std::uint64_t c = 0; c < channels; ++c) sum += static_cast<const float*>(input.mBuffers[c].mData)[first + i];
      out[i] = scale * sum;
    }
    return;
  }
  const auto* data = static_cast<const float*>(input.mBuffers[0].mData) + first * channels;
  for (std::uint64_t i = 0; i < count; ++i) {
    float sum = 0.0F;
    for (std::uint64_t c = 0; c < channels; ++c) sum += data[i * channels + c];
    out[i] = scale * sum;
  }
}

}  // namespace

pf::OSStatus tap_io_proc(pf::AudioObjectID, const pf::AudioTimeStamp*, const pf::AudioBufferList* input,
                         const pf::AudioTimeStamp* input_time, pf::AudioBufferList*, const pf::AudioTimeStamp*,
                         void* client_data) {
  if (client_data == nullptr) return 0;
  auto& shared = *static_cast<TapShared*>(client_data);
  // Comes before the buffers are looked at, since after a format change they may no longer have
  // the layout held in `shared`.
  if (shared.halted.load()) return 0;

  std::uint64_t frames = 0;
  if (!frames_of(shared, input, frames)) return 0;
  if (frames == 0) return 0;

  if (input_time == nullptr || (input_time->mFlags & pf::kAudioTimeStampHostTimeValid) == 0) {
    record_error(shared, kErrorInvalidHostTime);
    shared.dropped.fetch_add(frames);
    return 0;
  }

  // `d` is the piece's first frame within this callback. With pieces of 4096, 10000 frames become
  // 4096, 4096 and 1808.
  for (std::uint64_t d = 0; d < frames; d += kPieceFrames) {
    const std::uint64_t count = std::min<std::uint64_t>(kPieceFrames, frames - d);
    const std::uint64_t write = shared.write_index.load(std::memory_order_relaxed);
    const std::uint64_t next = (write + 1) % kRingSlots;
    // One slot stays unused so that equal indices mean an empty ring, never a full one. When it is
    // full the new piece is dropped, but the loop goes on, as the reader may free a slot
    // meanwhile.
    if (next == shared.read_index.load(std::memory_order_acquire)) {
      shared.dropped.fetch_add(count);
      continue;
    }
    if (any_data_missing(shared, *input)) {
      record_error(shared, kErrorNullBuffer);
      // The later pieces would meet the same null pointer, so all the frames left are counted at
      // once.
      shared.dropped.fetch_add(frames - d);
      return 0;
    }
    TapSlot& slot = shared.ring[write];
    slot.count = count;
    // Every piece of a callback carries the same host time; frame_offset tells them apart.
    slot.host_time = input_time->mHostTime;
    slot.frame_offset = d;
    downmix(shared, *input, d, count, slot.samples.data());
    // The release store comes last, so a reader that sees the new index also sees the filled slot.
    shared.write_index.store(next, std::memory_order_release);
  }
  return 0;
}

pf::OSStatus tap_format_listener(pf::AudioObjectID, std::uint32_t address_count,
                                 const pf::AudioObjectPropertyAddress* addresses, void* client_data) {
  if (client_data == nullptr) return 0;
  auto& shared = *static_cast<TapShared*>(client_data);
  for (std::uint32_t i = 0; i < address_count; ++i) {
    if (addresses[i].mSelector == pf::kAudioTapPropertyFormat) {
      shared.halted.store(true, std::memory_order_seq_cst);
      // A plain store, unlike record_error: the format change replaces an earlier error that was
      // not yet taken.
      shared.error_code.store(kErrorFormatChanged);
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

}  // namespace tesk_system_audio_cleanroom
