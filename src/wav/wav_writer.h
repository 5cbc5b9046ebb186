#pragma once
// WavWriter: writes one mono 16-bit PCM WAV file incrementally (layout in wav/wav_format.h).
//
// The file stays playable if the process dies: the header is written first with a data size
// of 0 and rewritten at every checkpoint() and at finalize(), so a crash leaves a valid WAV
// describing the samples of the last header write, with any later samples after them.
// Only finalize() forces the data to stable storage. Files are created with mode 0600.
//
// One owner, one thread: a writer is never shared. Every call may block on file I/O.
//
// Files past 4 GiB (more than 2,147,483,647 samples, about 12.4 hours at 48 kHz): the writer
// counts appended sample bytes in 64 bits, so written_samples() stays exact and checkpoints
// keep appending after the true end of the data. The header's data size becomes
// min(bytes, 0xFFFFFFFF) and its RIFF size min(bytes + 36, 0xFFFFFFFF): saturated, never
// wrapped, so such a file reads as "length unknown, read to the end" rather than as a short
// file. Below that size the header is exact.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file_util.h"
#include "wav/wav_format.h"

namespace tesk::wav {

class WavWriter {
 public:
  // Bytes collected before a write(2); samples reach the file in blocks of this size.
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Creates or truncates `path` (mode 0600, also forced on an existing file) and writes a
  // header with data size 0 through to the file, so the file is a valid WAV from the start. A path with a NUL byte is
  // refused before anything is opened; on any failure nothing is left open.
  [[nodiscard]] static Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  // Writes out pending bytes, ignoring errors, and closes the file; the header keeps the sizes
  // of its last write.
  ~WavWriter();
  // A moved-from writer may only be destroyed or assigned to. Assigning over a writer first
  // closes that writer's file as the destructor does.
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends one sample (encode_sample). A copy into the buffer unless the buffer is full, in
  // which case the buffer is written first; that write's error is returned and the sample is
  // not appended. Callers stop at the first error.
  Status push_sample(float value);

  // Appends samples already in the 16-bit encoding, in order, through the buffer. On a failed
  // write the samples not yet taken stay out and the error is returned; callers stop there.
  Status push_encoded(std::span<const std::int16_t> samples);

  // Samples appended since creation (exact, also past 4 GiB).
  [[nodiscard]] std::uint64_t written_samples() const { return data_bytes_ / kBytesPerFrame; }
  [[nodiscard]] std::uint32_t sample_rate() const { return sample_rate_; }

  // Writes out the pending bytes, moves the file position to 0 and places the current header
  // in the buffer; it reaches the file at the next flush. The position is then inside the
  // header: call checkpoint() (or finalize()) before appending more samples.
  Status write_header();
  // Rewrites the header on disk to describe every sample so far and returns to the end of
  // the data, so appending continues there. Does not sync to stable storage.
  Status checkpoint();
  // Rewrites the header, writes everything out and syncs the file to stable storage (fsync,
  // F_FULLFSYNC on macOS). Consumes the writer: the file is closed in every outcome, and the
  // first error met is returned. When the samples could not all be written (a full disk), the
  // header is rewritten to describe the whole samples the file does hold.
  Status finalize() &&;
  // Ends the writer of a recording that failed: writes out what the file still takes, rewrites
  // the header to describe every whole sample the file holds, and closes the file. Rewriting the
  // header needs no new space, so this keeps the audio readable on a full disk. Errors are
  // ignored: this is already the failure path.
  void close_after_error() &&;

 private:
  WavWriter(file::UniqueFd fd, std::unique_ptr<std::uint8_t[]> buffer, std::uint32_t sample_rate);

  // Writes the pending bytes. On failure the bytes the file did not take stay pending, so a
  // later flush neither loses nor repeats any.
  Status flush();
  // The rare part of push_sample, kept out of line so the common path stays a copy.
  Status flush_full_buffer_then_push(float value);
  Status seek(std::uint64_t offset);
  void close_quietly();
  // Flushes what the file takes, then rewrites the header in place for the samples it holds.
  void describe_file_contents();

  // Buffered output over the file: kBufferSize bytes, of which pending_ are not yet written.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pending_ = 0;
  file::UniqueFd fd_;
  // Sample bytes appended since creation; always even.
  std::uint64_t data_bytes_ = 0;
  std::uint32_t sample_rate_ = 0;
};

inline Status WavWriter::push_sample(float value) {
  if (kBufferSize - pending_ < kBytesPerFrame) [[unlikely]]
    return flush_full_buffer_then_push(value);
  const auto bits = static_cast<std::uint16_t>(encode_sample(value));
  std::uint8_t* out = buffer_.get() + pending_;
  out[0] = static_cast<std::uint8_t>(bits);
  out[1] = static_cast<std::uint8_t>(bits >> 8);
  pending_ += kBytesPerFrame;
  data_bytes_ += kBytesPerFrame;
  return {};
}

}  // namespace tesk::wav
