#include "wav/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace tesk::wav {

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
  auto fd = file::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fd.error();
  // The creation mode only applies to a new file; an existing one keeps its old mode otherwise.
  if (Status s = file::fchmod(fd->get(), 0600); !s) return s.error();
  WavWriter w(std::move(*fd), std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize), sample_rate);
  // The header goes straight to the file: a crash before the first checkpoint must still
  // leave a valid WAV (data size 0), never an empty file.
  if (Status s = w.checkpoint(); !s) return s.error();
  return w;
}

WavWriter::WavWriter(file::UniqueFd fd, std::unique_ptr<std::uint8_t[]> buffer, std::uint32_t sample_rate)
    : buffer_(std::move(buffer)), fd_(std::move(fd)), sample_rate_(sample_rate) {}

WavWriter::~WavWriter() { close_quietly(); }

WavWriter::WavWriter(WavWriter&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      pending_(std::exchange(other.pending_, 0)),
      fd_(std::move(other.fd_)),
      data_bytes_(other.data_bytes_),
      sample_rate_(other.sample_rate_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    close_quietly();
    buffer_ = std::move(other.buffer_);
    pending_ = std::exchange(other.pending_, 0);
    fd_ = std::move(other.fd_);
    data_bytes_ = other.data_bytes_;
    sample_rate_ = other.sample_rate_;
  }
  return *this;
}

void WavWriter::close_quietly() {
  if (!fd_.valid()) return;
  (void)flush();
  fd_.reset();
}

Status WavWriter::flush() {
  std::size_t done = 0;
  Status result;
  while (done < pending_) {
    ssize_t n = ::write(fd_.get(), buffer_.get() + done, pending_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::last_os();
      break;
    }
    if (n == 0) {
      result = Error("failed to write whole buffer");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A short write followed by an error leaves the file position after the written part, so
  // only the unwritten rest stays pending and a later flush continues exactly there.
  std::memmove(buffer_.get(), buffer_.get() + done, pending_ - done);
  pending_ -= done;
  return result;
}

Status WavWriter::flush_full_buffer_then_push(float value) {
  if (Status s = flush(); !s) return s;
  return push_sample(value);
}

Status WavWriter::push_encoded(std::span<const std::int16_t> samples) {
  while (!samples.empty()) {
    if (kBufferSize - pending_ < kBytesPerFrame) {
      if (Status s = flush(); !s) return s;
    }
    const std::size_t n = std::min(samples.size(), (kBufferSize - pending_) / kBytesPerFrame);
    std::uint8_t* out = buffer_.get() + pending_;
    for (std::size_t i = 0; i < n; ++i) {
      const auto bits = static_cast<std::uint16_t>(samples[i]);
      out[2 * i] = static_cast<std::uint8_t>(bits);
      out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    pending_ += n * kBytesPerFrame;
    data_bytes_ += n * kBytesPerFrame;
    samples = samples.subspan(n);
  }
  return {};
}

Status WavWriter::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Error::os(EOVERFLOW);
  }
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Error::last_os();
  return {};
}

Status WavWriter::write_header() {
  if (Status s = flush(); !s) return s;
  if (Status s = seek(0); !s) return s;
  // The buffer is empty after a successful flush, so the header goes to its front.
  const Header header = render_header(data_bytes_, sample_rate_);
  std::memcpy(buffer_.get(), header.data(), header.size());
  pending_ = header.size();
  return {};
}

Status WavWriter::checkpoint() {
  if (Status s = write_header(); !s) return s;
  if (Status s = flush(); !s) return s;
  // Back to the true end of the data, also when the header's sizes are saturated.
  return seek(kHeaderSize + data_bytes_);
}

Status WavWriter::finalize() && {
  // Owned here so that the file is closed whichever way this returns.
  WavWriter self(std::move(*this));
  if (Status s = self.checkpoint(); !s) {
    self.describe_file_contents();
    return s;
  }
  return file::full_sync(self.fd_.get());
}

void WavWriter::close_after_error() && {
  WavWriter self(std::move(*this));
  if (!self.fd_.valid()) return;
  self.describe_file_contents();
}

void WavWriter::describe_file_contents() {
  (void)flush();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kHeaderSize) return;
  // Whole samples only, and never more than were appended.
  const std::uint64_t held = (static_cast<std::uint64_t>(st.st_size) - kHeaderSize) & ~std::uint64_t{1};
  const Header header = render_header(std::min(held, data_bytes_), sample_rate_);
  std::size_t done = 0;
  while (done < header.size()) {
    const ssize_t n = ::pwrite(fd_.get(), header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tesk::wav
