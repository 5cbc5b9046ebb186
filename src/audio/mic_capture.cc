/*
 * Moves microphone audio from the stream's callback to the recorder through a fixed set of blocks
 * that circulate between two queues. on_buffer takes free blocks, fills them with mono samples and
 * queues them; pop_chunk copies the oldest one out and gives the block back. open connects the
 * pool to a backend stream as its sink, then starts the stream.
 */
#include "audio/mic_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "audio/capture_buffer.h"

namespace tesk::audio {
namespace {

// A broken pool invariant means memory is no longer accounted for; continuing would corrupt audio.
[[noreturn]] void invariant_violated(const char* what) {
  std::fprintf(stderr, "tesk: microphone block pool invariant violated: %s\n", what);
  std::abort();
}

}  // namespace

std::unique_ptr<MicShared> make_mic_shared() {
  auto shared = std::make_unique<MicShared>();
  shared->blocks.resize(kMicBlockCount);
  for (auto& block : shared->blocks) {
    if (!shared->free_blocks.push(&block)) invariant_violated("free queue full while filling the pool");
  }
  return shared;
}

void MicShared::on_buffer(const platform::CaptureBuffer& buffer) {
  if (buffer.samples == nullptr || buffer.channels == 0) return;
  const std::uint64_t first_nanos = first_frame_nanos(buffer);
  for (std::size_t done = 0; done < buffer.frames;) {
    const std::size_t count = std::min(buffer.frames - done, kMicBlockSamples);
    const auto taken = free_blocks.pop();
    if (!taken) {
      // Everything from `done` on is lost, while parts already queued stay: a 10000-frame buffer
      // that finds one free block keeps 8192 frames and counts 1808 as dropped.
      dropped_frames.fetch_add(buffer.frames - done);
      return;
    }
    MicBlock* block = *taken;
    mix_to_mono(buffer, done, count, block->samples.data());
    block->len = count;
    block->sample_rate = buffer.sample_rate;
    // Later parts are stamped by their offset into the buffer: at 48 kHz the second one starts
    // 8192 frames, about 170.7 ms, after the first.
    block->captured_host_nanos = first_nanos + frames_to_nanos(done, buffer.sample_rate);
    if (!filled_blocks.push(block)) {
      dropped_frames.fetch_add(count);
      free_blocks.push(block);
    }
    done += count;
  }
}

Result<MicCapture> MicCapture::open(platform::CaptureBackend& backend, const std::string& wanted) {
  auto shared = make_mic_shared();
  auto stream = backend.open_input(wanted, *shared);
  if (!stream) return stream.error();
  // When the start fails, the locals are destroyed in reverse order, so the stream goes before the
  // sink it was given.
  if (auto started = (*stream)->start(); !started) return started.error();
  return MicCapture(std::move(shared), std::move(*stream), wanted);
}

std::optional<MicChunk> MicCapture::pop_chunk() {
  const auto taken = shared_->filled_blocks.pop();
  if (!taken) return std::nullopt;
  MicBlock* block = *taken;
  MicChunk chunk;
  chunk.samples.assign(block->samples.begin(), block->samples.begin() + static_cast<std::ptrdiff_t>(block->len));
  chunk.captured_host_nanos = block->captured_host_nanos;
  chunk.sample_rate = block->sample_rate;
  block->len = 0;
  if (!shared_->free_blocks.push(block)) invariant_violated("no free slot for a returned block");
  return chunk;
}

Status MicCapture::stop() {
  if (auto stopped = stream_->stop(); !stopped) return Error("could not stop microphone capture", stopped.error());
  return {};
}

}  // namespace tesk::audio
